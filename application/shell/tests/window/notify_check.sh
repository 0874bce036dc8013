#!/bin/sh
# A job's end notice reaches the session bus as an org.freedesktop.Notifications
# Notify call with the summary "Task Finished"; with no notification service
# on the bus (and with no bus at all) the program goes on silently.
set -u
probe=$1
if ! command -v dbus-run-session >/dev/null || ! command -v dbus-monitor >/dev/null; then
    echo "dbus-run-session or dbus-monitor missing: skipped"; exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/session.sh" <<'INNER'
#!/bin/sh
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications'" >"$1/monitor" 2>&1 &
monitor=$!
sleep 1
"$2" >"$1/probe.out" 2>"$1/probe.err"
echo $? >"$1/probe.status"
sleep 1
kill $monitor
INNER
chmod +x "$tmp/session.sh"
timeout 60 dbus-run-session -- "$tmp/session.sh" "$tmp" "$probe"
if [ "$(cat "$tmp/probe.status")" != 0 ]; then echo "probe failed"; cat "$tmp/probe.err"; exit 1; fi
if ! grep -q 'member=Notify' "$tmp/monitor" || ! grep -q '"Task Finished"' "$tmp/monitor"; then
    echo "no Notify call with the summary Task Finished was seen:"; cat "$tmp/monitor"; exit 1
fi
if [ -s "$tmp/probe.err" ]; then echo "the probe was not silent:"; cat "$tmp/probe.err"; exit 1; fi
# No bus at all: silent, status 0.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$tmp" timeout 30 "$probe" >"$tmp/nobus.out" 2>"$tmp/nobus.err"
if [ $? -ne 0 ] || [ -s "$tmp/nobus.err" ]; then echo "without a bus the probe was not silent:"; cat "$tmp/nobus.err"; exit 1; fi
exit 0
