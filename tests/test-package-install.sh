#!/usr/bin/env bash
# The installed programs as a café PC runs them: the packages orbin and
# orbin-simulator unpacked into a temporary root and orbin's own postinst
# run (which adds the system user orbin), the installed guard started as
# root for this display and its desktop user ("nobody"), and the client it
# starts as orbin, against the packaged server simulator on the test network.
# Checks that the client locks, connects and logs, that it holds no
# capability and is out of the desktop user's reach (no signal, no reading
# of its environment, no writing of its log), that the guard brings it back
# within 5 s after it was killed, and that after KILL it stays ended and the
# guard ends with status 0.
# Run through tests/with-virtual-display.sh and tests/with-test-network.sh.
# The guard runs with --no-power-actions and in a PID namespace of its own:
# whatever the client asked, it could not restart this machine (and the test
# never orders it to), and ending the "session" reaches only that namespace.
# Usage: test-package-install.sh FOLDER (the one scripts/package filled)
set -uo pipefail
# CTest counts status 77 as skipped (SKIP_RETURN_CODE of this test).
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the guard runs as root and postinst needs a mount namespace; run the suite as root"
    exit 77
fi
# The whole test runs in a mount namespace of its own, where /var/log and
# /var/lib are empty tmpfs and /etc a copy: postinst makes the log there, at
# the place that the package's link beside the program names, and adds its
# user there; this machine's own stay untouched.
if [ -z "${ORBIN_PACKAGE_TEST_NAMESPACE:-}" ]; then
    ORBIN_PACKAGE_TEST_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi
deb=$(ls "$1"/orbin_*.deb)
simulator_deb=$(ls "$1"/orbin-simulator_*.deb)
: "${ORBIN_SERVER_NS:?} ${ORBIN_CLIENT_NS:?} ${DISPLAY:?}"
mount -t tmpfs -o mode=755 orbin-test /var/log || exit 1
mount -t tmpfs -o mode=755 orbin-test /var/lib || exit 1
mount -t tmpfs -o mode=755 orbin-test /var/cache || exit 1
etc_copy=$(mktemp -d)
cp -a /etc/. "$etc_copy" && mount --bind "$etc_copy" /etc || exit 1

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
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

work=$(mktemp -d)
root=$work/root
chmod 755 "$work"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$simulator_deb" "$root"
dpkg-deb -e "$deb" "$work/control"
program=$root/usr/lib/orbin/orbin
guard=$root/usr/lib/orbin/orbin-guard
simulator=$root/usr/bin/orbin-simulator
log=/var/log/orbin/orbin.log

# The package's postinst, as dpkg runs it on a first installation: it makes
# the log and its folder that the client then writes. The systemd helpers it
# calls are stand-ins that do nothing, over the real ones too: the guard it
# would enable and start is this machine's, and the test starts its own.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/stand-in"
chmod 755 "$work/bin/stand-in"
for name in deb-systemd-helper deb-systemd-invoke systemctl; do
    ln -s stand-in "$work/bin/$name"
    for path in /usr/bin/$name /usr/sbin/$name /bin/$name /sbin/$name; do
        [ -f "$path" ] && mount --bind "$work/bin/stand-in" "$path"
    done
done
PATH=$work/bin:$PATH "$work/control/postinst" configure </dev/null
postinst_status=$?
check "postinst succeeds" test "$postinst_status" = 0

# A PC where the log has grown to its cap; the owner's configuration, which
# names the server, is taken from the temporary root.
awk 'BEGIN { for (i = 0; i < 7000; i++) printf "old entry %05d\r\n", i }' | head -c 102390 >>"$log"
ln -sfn "$root/etc/orbin/orbin.ini" "$root/usr/lib/orbin/orbin.ini"
printf 'SERVER=10.77.0.1\r\n' >>"$root/etc/orbin/orbin.ini"
log_inode=$(stat -c %i "$log")

mkfifo "$work/commands"
ip netns exec "$ORBIN_SERVER_NS" "$simulator" <"$work/commands" >"$work/simulator.log" &
simulator_pid=$!
exec 3>"$work/commands"
ip netns exec "$ORBIN_CLIENT_NS" unshare --pid --fork --kill-child \
    "$guard" --display "$DISPLAY" --user nobody --program "$program" --no-power-actions \
    2>"$work/guard.log" &
session=$!
cleanup() {
    exec 3>&- 2>/dev/null
    # unshare ignores SIGTERM; its SIGKILL takes the guard, and the guard's
    # end takes the whole PID namespace.
    kill -KILL "$session" 2>/dev/null
    kill "$simulator_pid" 2>/dev/null
    pkill -KILL -f "^$program\$" 2>/dev/null
    wait 2>/dev/null
    [ "$failed" -eq 0 ] || sed 's/^/guard: /' "$work/guard.log"
    rm -rf "$work" "$etc_copy"
    # The client's runtime folder for this display, made by the guard.
    rm -rf "/run/orbin/session-${DISPLAY//[:\/.]/_}"
}
trap cleanup EXIT

send() { printf '%s\n' "$@" >&3; }
lines_from_client() { grep -c "< $1" "$work/simulator.log"; }
orbin_pid() { pgrep -f "^$program\$" | head -n 1; }
guard_pid() { pgrep -f "^$guard " | head -n 1; }
lock_window() { # the full-screen "Orbin" window, if one is mapped
    local screen id
    screen=$(xdpyinfo | awk '/dimensions:/ { print $2 }')
    for id in $(xdotool search --onlyvisible --name '^Orbin$' 2>/dev/null); do
        xwininfo -id "$id" | grep -q -- "-geometry ${screen}+0+0" && { echo "$id"; return 0; }
    done
    return 1
}
connected_times() { test "$(lines_from_client 'NAME ')" -ge "$1"; }
guard_logged() { grep -q "^orbin-guard: .*$1" "$work/guard.log"; }

check "connects to the configured server" until_true 30 connected_times 1
check "locks the screen" until_true 5 lock_window
pid=$(orbin_pid)
check "started by the guard" test "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$(guard_pid)"
check "the guard runs as root" test "$(ps -o user= -p "$(guard_pid)")" = root
check "runs as the client's own user" test "$(ps -o user= -p "$pid")" = orbin
capabilities() { awk -v set="$1" '$1 == set ":" { print $2 }' "/proc/$pid/status"; }
check "holds no capability" test "$(capabilities CapEff)" = 0000000000000000
check "may gain no capability" test "$(capabilities CapPrm)" = 0000000000000000
# Another user's, and non-dumpable: the desktop user's programs cannot read
# its memory or environment (where the guard's socket is named).
environment_hidden() { test -n "$pid" && ! as_nobody cat "/proc/$pid/environ" >/dev/null 2>&1; }
check "its environment is hidden from the desktop user" environment_hidden
check "the guard logged the start" guard_logged "client started as orbin, process"
log_closed() { ! as_nobody sh -c ": >>$log" 2>/dev/null; }
check "the desktop user may not write the log" log_closed

# The link's end is logged; the log is full, so it is cut through a
# temporary file in its folder, which keeps the log's owner and mode.
send .close
check "logs the end of the link" until_true 10 grep -q 'The remote host closed the connection' "$log"
check "the log stays within its cap" test "$(stat -c %s "$log")" -le 102400
check "the log was cut through a new file" test "$(stat -c %i "$log")" != "$log_inode"
check "the cut log keeps its owner and mode" test "$(stat -c '%U:%G %a' "$log")" = "orbin:adm 640"
check "nothing else left in the log's folder" test "$(ls -A /var/log/orbin)" = orbin.log
check "no log beside the program" test ! -e "$root/usr/lib/orbin/.orbin-log-"*

# The desktop user cannot kill it; killed all the same (as root): back
# within 5 s.
check "reconnects" until_true 20 connected_times 2
kill_refused() { ! as_nobody kill -KILL "$pid" 2>/dev/null; }
check "the desktop user may not kill it" kill_refused
check "and it runs on" kill -0 "$pid"
kill -KILL "$pid"
start=$(date +%s%N)
new_process() { local p; p=$(orbin_pid); test -n "$p" && test "$p" != "$pid"; }
check "started again after SIGKILL" until_true 5 new_process
check "lock window back within 5 s of SIGKILL" until_true 5 lock_window
echo "lock window back $(( ($(date +%s%N) - start) / 1000000 )) ms after SIGKILL"
check "the guard logged the restart" guard_logged "killed by a signal; starting a fresh client"

# KILL from the server: status 0; the client stays ended, and the guard of
# this one display ends with status 0. The PID namespace ends with the guard,
# so whatever the guard might have started again is gone by then too: what
# is left to see is whether it did.
check "reconnects after the restart" until_true 20 connected_times 3
send KILL
client_ended() { test -z "$(orbin_pid)"; }
check "KILL ends the client" until_true 10 client_ended
session_ended() { ! kill -0 "$session" 2>/dev/null; }
check "and then the guard" until_true 10 session_ended
status=running
session_ended && { wait "$session"; status=$?; }
check "with status 0" test "$status" = 0
check "the guard left the client ended" guard_logged "ended with status 0; no client until the next session"
check "and started none after it" test "$(grep -c 'client started as' "$work/guard.log")" -eq 2
check "no lock window left" until_true 5 eval '! lock_window'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
