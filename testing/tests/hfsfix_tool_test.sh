#!/bin/sh
# Builds the sample manifest with the hfsfix tool and checks the image.
set -eu
tool="$1"; manifest="$2"
dir=$(mktemp -d "${TMPDIR:-/tmp}/zk-hfsfix-tool-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$tool" "$manifest" "$dir/vol.img" > "$dir/out.txt"
grep -q '^offset 0$' "$dir/out.txt"
timeout 60 fsck.hfsplus -f -n "$dir/vol.img" | grep -q "appears to be OK"
cnid=$(awk '$2 == "/Docs/readme.txt" { print $1 }' "$dir/out.txt")
[ "$(timeout 30 icat "$dir/vol.img" "$cnid")" = "Hello from the manifest" ]
# A bad manifest is refused with a message and a non-zero status.
if printf 'volume bogus=1\n' | "$tool" - "$dir/bad.img" 2> "$dir/err.txt"; then exit 1; fi
grep -q "unknown option bogus" "$dir/err.txt"
[ ! -e "$dir/bad.img" ]
