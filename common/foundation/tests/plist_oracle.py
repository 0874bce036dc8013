#!/usr/bin/env python3
"""Reference side of the property-list tests.

  write DIR   writes every value of the table with plistlib, as
              DIR/<name>.binary.plist and DIR/<name>.xml.plist
  check DIR [FORMAT...]
              reads DIR/<name>.<format>.ours (written by the codec under
              test from the files above) with plistlib and compares them
              strictly (types included) with the table
"""
import datetime
import math
import os
import plistlib
import sys

D = datetime.datetime

TABLE = {
    "integers": {
        "zero": 0, "one": 1, "byte": 255, "two_bytes": 256, "u16": 65535, "u16_plus": 65536,
        "u32": 2**32 - 1, "u32_plus": 2**32, "i64_max": 2**63 - 1, "minus_one": -1,
        "i64_min": -2**63, "above_i64": 2**63, "u64_max": 2**64 - 1, "negative": -123456789,
    },
    "reals": [0.0, 1.5, -2.25e-300, 1e300, 3.141592653589793, -0.5, 1e-7, 123456789.125],
    "booleans": [True, False, {"t": True, "f": False}],
    "dates": [D(2001, 1, 1), D(1969, 7, 20, 20, 17, 40), D(2038, 1, 19, 3, 14, 8),
              D(1904, 1, 1), D(2100, 12, 31, 23, 59, 59)],
    "data": {"empty": b"", "zeros": b"\x00" * 20, "bytes": bytes(range(256)) * 3, "short": b"\x01\x02"},
    "unicode": {
        "ключ": "значение", "日本語": "テキスト", "emoji 😀": "grinning 😀 face",
        "accents": "Crème brûlée à la carte", "ascii": "plain text", "": "empty key",
        "long": "x" * 1000, "longer than fourteen": "é" * 40,
    },
    "nested": {"a": [{"b": [[], {}, [1, [2, [3, {"c": "deep"}]]]]}], "d": {"e": {"f": {"g": [True]}}}},
    "empty_dict": {},
    "empty_array": [],
    "top_string": "just a string",
    "top_integer": 42,
    "many_objects": {"k%04d" % i: "value %d" % i for i in range(700)},
    "big_array": list(range(-300, 300)) + ["s%d" % i for i in range(300)],
    "mixed": ["text", 7, 2.5, True, D(2020, 2, 29, 12, 0, 0), b"\xde\xad\xbe\xef", {"k": []}],
    "deep": [[[[[[[[[[[[[[[[[[[["bottom"]]]]]]]]]]]]]]]]]]]],
}

FORMATS = {"binary": plistlib.FMT_BINARY, "xml": plistlib.FMT_XML}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def write(folder):
    for name, value in TABLE.items():
        for fmt, code in FORMATS.items():
            with open(os.path.join(folder, "%s.%s.plist" % (name, fmt)), "wb") as f:
                f.write(plistlib.dumps(value, fmt=code))
    # Objects the codec must read without failing but cannot carry back.
    with open(os.path.join(folder, "uid.binary.extra"), "wb") as f:
        f.write(plistlib.dumps({"ref": plistlib.UID(7), "big": plistlib.UID(70000)}, fmt=plistlib.FMT_BINARY))


def check(folder, formats):
    failures = 0
    for name, value in TABLE.items():
        for source in formats:
            for target in formats:
                path = os.path.join(folder, "%s.%s.%s.ours" % (name, source, target))
                try:
                    with open(path, "rb") as f:
                        ours = plistlib.loads(f.read())
                except Exception as e:  # noqa: BLE001 - report every failure kind
                    print("%s: plistlib cannot read it: %s" % (path, e))
                    failures += 1
                    continue
                if not same(ours, value):
                    print("%s: differs\n  expected %r\n  got      %r" % (path, value, ours))
                    failures += 1
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("write", "check"):
        sys.exit(__doc__)
    if sys.argv[1] == "write":
        write(sys.argv[2])
        sys.exit(0)
    sys.exit(check(sys.argv[2], sys.argv[3:] or list(FORMATS)))
