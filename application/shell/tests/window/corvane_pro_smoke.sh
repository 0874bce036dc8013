#!/bin/sh
# The executable: without a desktop session it says so in one line and exits
# non-zero; with a display (the offscreen platform here) it shows its window
# and a quit with no job running ends with status 0.
set -u
app=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app" >"$tmp/out" 2>"$tmp/err"
status=$?
if [ "$status" -eq 0 ]; then echo "expected a non-zero status without a display"; exit 1; fi
if [ "$(wc -l <"$tmp/err")" -ne 1 ] || ! grep -q "needs a desktop session" "$tmp/err" || ! grep -q "xvfb-run" "$tmp/err"; then
    echo "expected one line about the desktop session:"; cat "$tmp/err"; exit 1
fi
mkdir -p "$tmp/data" "$tmp/run" && chmod 700 "$tmp/run"
XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=offscreen ZK_AUTOQUIT_MS=1500 \
    timeout 60 "$app" >"$tmp/out2" 2>"$tmp/err2"
status=$?
if [ "$status" -ne 0 ]; then echo "quit with no job running ended with $status"; cat "$tmp/err2"; exit 1; fi
# The same under a real X server, where one is installed.
if command -v xvfb-run >/dev/null 2>&1; then
    env -u QT_QPA_PLATFORM XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" ZK_AUTOQUIT_MS=2500 \
        timeout 90 xvfb-run -a "$app" >"$tmp/out3" 2>"$tmp/err3"
    status=$?
    if [ "$status" -ne 0 ]; then echo "under Xvfb, quit with no job running ended with $status"; cat "$tmp/err3"; exit 1; fi
fi
exit 0
