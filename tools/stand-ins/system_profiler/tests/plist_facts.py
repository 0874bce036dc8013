"""Reads a system profile written as a property list with plistlib and prints
the facts the tests compare, one per line. With --this-machine it also checks
the profile against this machine's own /proc/meminfo and /sys trees."""
import os
import plistlib
import sys


def main():
    this_machine = "--this-machine" in sys.argv
    report = plistlib.loads(sys.stdin.buffer.read())
    assert isinstance(report, list), "the report is an array"
    for element in report:
        items = element["_items"]
        kind = element["_dataType"]
        print(f"type {kind} {len(items)}")
        for item in items:
            if kind == "SPHardwareDataType":
                for key in ("physical_memory", "number_processors", "machine_name", "serial_number"):
                    if key in item:
                        print(f"hardware {key} {item[key]}")
            elif kind == "SPMemoryDataType":
                print(f"slot {item['_name']}|{item['dimm_size']}|{item['dimm_type']}")
            elif kind == "SPDisplaysDataType":
                print(f"display {item['spdisplays_vendor']}|{item['spdisplays_device-id']}|"
                      f"{item.get('spdisplays_vram', '')}")
            elif kind == "SPUSBDataType":
                print(f"usbbus {item['_name']} {len(item['_items'])}")
    if this_machine:
        check_this_machine(report)
        print("this-machine ok")


def check_this_machine(report):
    by_type = {e["_dataType"]: e["_items"] for e in report}
    hardware = by_type["SPHardwareDataType"][0]
    slots = by_type["SPMemoryDataType"]
    if not slots:
        # No memory devices in DMI: MemTotal rounded up to a whole GiB
        # (128 MiB steps below 1 GiB).
        with open("/proc/meminfo") as f:
            kb = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
        gib = 1024 * 1024
        if kb >= gib:
            expected = f"{-(-kb // gib)} GB"
        else:
            step = 128 * 1024
            expected = f"{-(-kb // step) * 128} MB"
        assert hardware["physical_memory"] == expected, (hardware["physical_memory"], expected)
    if not os.path.isdir("/sys/class/dmi/id"):
        for key in ("machine_name", "machine_model", "serial_number", "platform_UUID"):
            assert key not in hardware, f"invented {key}"
    if not os.path.isdir("/sys/class/drm") or not any(
            n.startswith("card") and "-" not in n for n in os.listdir("/sys/class/drm")):
        assert by_type["SPDisplaysDataType"] == [], "invented display"


if __name__ == "__main__":
    main()
