#!/usr/bin/env bash
# The installed program as a café PC runs it: the package unpacked into a
# temporary root (with what postinst does done there), started by its session
# launcher as an ordinary user ("nobody") who may write the log but not its
# folder, with the CAP_SYS_BOOT file capability, against the server simulator
# on the test network. Checks that it locks, connects and logs, that it comes
# back within 5 s after being killed, and that it stays ended after KILL.
# Run through tests/with-virtual-display.sh and tests/with-test-network.sh.
# Orbin runs in a PID namespace of its own: whatever it did, it could not
# restart this machine (and the test never orders it to).
# Usage: test-package-install.sh PACKAGE.deb SIMULATOR
set -uo pipefail
deb=$1
simulator=$2
: "${ORBIN_SERVER_NS:?} ${ORBIN_CLIENT_NS:?} ${DISPLAY:?}"

passed=0
failed=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}" >/dev/null; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1"
    fi
}
until_true() { # until_true SECONDS COMMAND...: polls every 0.1 s
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

work=$(mktemp -d)
root=$work/root
chmod 755 "$work"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
program=$root/usr/lib/orbin/orbin
log=$root/var/log/orbin/orbin.log

# postinst, in the temporary root; the links point into it.
mkdir -p "$root/var/log/orbin"
awk 'BEGIN { for (i = 0; i < 7000; i++) printf "old entry %05d\r\n", i }' | head -c 102390 >"$log"
chmod 0666 "$log"
ln -sfn "$root/etc/orbin/orbin.ini" "$root/usr/lib/orbin/orbin.ini"
ln -sfn "$log" "$root/usr/lib/orbin/orbin.log"
setcap cap_sys_boot+ep "$program"
printf 'SERVER=10.77.0.1\r\n' >>"$root/etc/orbin/orbin.ini"
log_inode=$(stat -c %i "$log")

mkfifo "$work/commands"
ip netns exec "$ORBIN_SERVER_NS" "$simulator" <"$work/commands" >"$work/simulator.log" &
simulator_pid=$!
exec 3>"$work/commands"
ip netns exec "$ORBIN_CLIENT_NS" unshare --pid --fork --kill-child \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$root/usr/lib/orbin/orbin-session" &
session=$!
cleanup() {
    exec 3>&- 2>/dev/null
    kill "$session" "$simulator_pid" 2>/dev/null
    pkill -KILL -f "^$program\$" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

send() { printf '%s\n' "$@" >&3; }
lines_from_client() { grep -c "< $1" "$work/simulator.log"; }
orbin_pid() { pgrep -f "^$program\$" | head -n 1; }
lock_window() { # the full-screen "Orbin" window, if one is mapped
    local screen id
    screen=$(xdpyinfo | awk '/dimensions:/ { print $2 }')
    for id in $(xdotool search --onlyvisible --name '^Orbin$' 2>/dev/null); do
        xwininfo -id "$id" | grep -q -- "-geometry ${screen}+0+0" && { echo "$id"; return 0; }
    done
    return 1
}
connected_times() { test "$(lines_from_client 'NAME ')" -ge "$1"; }

check "connects to the configured server" until_true 30 connected_times 1
check "locks the screen" until_true 5 lock_window
pid=$(orbin_pid)
check "runs as the desktop user" test "$(ps -o user= -p "$pid")" = nobody
capabilities=$(awk '/^CapEff/ { print $2 }' "/proc/$pid/status")
check "holds CAP_SYS_BOOT from the file capability" test $(((0x$capabilities >> 22) & 1)) -eq 1

# The link's end is logged; the log is full, its folder is not writable, so
# the capped rewrite happens in place.
send .close
check "logs the end of the link" until_true 10 grep -q 'The remote host closed the connection' "$log"
check "the log stays within its cap" test "$(stat -c %s "$log")" -le 102400
check "the log was rewritten in place" test "$(stat -c %i "$log")" = "$log_inode"
check "nothing else written in the log's folder" test "$(ls -A "$root/var/log/orbin")" = orbin.log
check "no log beside the program" test ! -e "$root/usr/lib/orbin/.orbin-log-"*

# Killed: back within 5 s.
check "reconnects" until_true 20 connected_times 2
kill -KILL "$pid"
start=$(date +%s%N)
new_process() { local p; p=$(orbin_pid); test -n "$p" && test "$p" != "$pid"; }
check "started again after SIGKILL" until_true 5 new_process
check "lock window back within 5 s of SIGKILL" until_true 5 lock_window
echo "lock window back $(( ($(date +%s%N) - start) / 1000000 )) ms after SIGKILL"

# KILL from the server: status 0, and it stays ended.
check "reconnects after the restart" until_true 20 connected_times 3
send KILL
session_ended() { ! kill -0 "$session" 2>/dev/null; }
check "KILL ends Orbin and its launcher" until_true 10 session_ended
wait "$session"
check "with status 0" test $? -eq 0
sleep 3
check "and it stays ended" test -z "$(orbin_pid)"
check "no lock window left" test -z "$(lock_window)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
