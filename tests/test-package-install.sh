#!/usr/bin/env bash
# The installed programs as a café PC runs them: the packages orbin and
# orbin-simulator unpacked into a temporary root and orbin's own postinst
# run (which adds the system user orbin and makes the log), the installed
# daemon started by its installed path as orbin, as its service runs it, and
# the installed greeter in its development mode on this display, against the
# packaged server simulator on the test network. Checks that the daemon
# links and writes the PC's log through the package's link to
# /var/log/orbin/orbin.log (the hour of a session in it, cut at its cap
# through a new file that keeps its owner and mode), that it holds no
# capability and is out of the desktop user's reach (no signal, no reading
# of its environment, no writing of its log), and that the greeter shows the
# lock and gives way to the server's session.
# Run through tests/with-virtual-display.sh and tests/with-test-network.sh.
# Usage: test-package-install.sh FOLDER (the one scripts/package filled)
set -uo pipefail
# CTest counts status 77 as skipped (SKIP_RETURN_CODE of this test).
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the daemon runs as orbin and postinst needs a mount namespace; run the suite as root"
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
daemon=$root/usr/lib/orbin/orbin-daemon
greeter=$root/usr/lib/orbin/orbin-greeter
simulator=$root/usr/bin/orbin-simulator
log=/var/log/orbin/orbin.log

# The package's postinst, as dpkg runs it on a first installation: it makes
# the log and its folder that the daemon then writes. The systemd helpers it
# calls are stand-ins that do nothing, over the real ones too: the services
# it would enable and start are this machine's, and the test starts its own.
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

# The daemon's socket folder, as its service's RuntimeDirectory makes it.
mkdir -m 0755 "$work/run"
chown orbin:orbin "$work/run"

mkfifo "$work/commands"
ip netns exec "$ORBIN_SERVER_NS" "$simulator" <"$work/commands" >"$work/simulator.log" &
simulator_pid=$!
exec 3>"$work/commands"
# As its unit runs it: orbin's, no new privileges, by its installed path.
ip netns exec "$ORBIN_CLIENT_NS" setpriv --reuid=orbin --regid=orbin --init-groups --no-new-privs \
    "$daemon" --socket "$work/run/views" --greeter-user nobody 2>"$work/daemon.log" &
daemon_started=$!
# The lock screen as the display manager would start it, but on this display
# and without the display manager: LightDM's account here is nobody.
as_nobody env HOME=/nonexistent "$greeter" --without-display-manager --socket "$work/run/views" \
    --daemon-user orbin 2>"$work/greeter.log" &
greeter_pid=$!
cleanup() {
    exec 3>&- 2>/dev/null
    kill -KILL "$greeter_pid" "$daemon_started" 2>/dev/null
    pkill -KILL -f "^$daemon " 2>/dev/null
    kill "$simulator_pid" 2>/dev/null
    wait 2>/dev/null
    if [ "$failed" -ne 0 ]; then
        sed 's/^/daemon: /' "$work/daemon.log"
        sed 's/^/greeter: /' "$work/greeter.log"
        sed 's/^/simulator: /' "$work/simulator.log" | tail -n 20
    fi
    rm -rf "$work" "$etc_copy"
}
trap cleanup EXIT

send() { printf '%s\n' "$@" >&3; }
lines_from_client() { grep -c "< $1" "$work/simulator.log"; }
daemon_pid() { pgrep -f "^$daemon " | head -n 1; }
lock_window() { # the greeter's window covering the screen, if one is mapped
    local screen id
    screen=$(xdpyinfo | awk '/dimensions:/ { print $2 }')
    for id in $(xdotool search --onlyvisible --pid "$greeter_pid" --name '^Orbin$' 2>/dev/null); do
        xwininfo -id "$id" | grep -q -- "-geometry ${screen}+0+0" && { echo "$id"; return 0; }
    done
    return 1
}
no_lock_window() { ! lock_window; }
connected_times() { test "$(lines_from_client 'NAME ')" -ge "$1"; }
logged() { tr -d '\r' <"$log" | grep -qxF -- "$1"; }

check "connects to the configured server" until_true 30 connected_times 1
check "the greeter locks the screen" until_true 10 lock_window
pid=$(daemon_pid)
check "the daemon runs as orbin" test "$(ps -o user= -p "$pid")" = orbin
capabilities() { awk -v set="$1" '$1 == set ":" { print $2 }' "/proc/$pid/status"; }
check "holds no capability" test "$(capabilities CapEff)" = 0000000000000000
check "may gain no capability" test "$(capabilities CapPrm)" = 0000000000000000
# Another user's, and non-dumpable: the desktop user's programs can neither
# read its memory or environment nor signal it.
environment_hidden() { test -n "$pid" && ! as_nobody cat "/proc/$pid/environ" >/dev/null 2>&1; }
check "its environment is hidden from the desktop user" environment_hidden
kill_refused() { ! as_nobody kill -KILL "$pid" 2>/dev/null; }
check "the desktop user may not kill it" kill_refused
check "and it runs on" kill -0 "$pid"
log_closed() { ! as_nobody sh -c ": >>$log" 2>/dev/null; }
check "the desktop user may not write the log" log_closed

# A session, as the server opens and ends it: the greeter gives way and
# comes back, and the PC's log has it.
send PAY LOGIN
check "LOGIN: the lock gives way" until_true 10 no_lock_window
send LOGOUT
check "LOGOUT: the lock is back" until_true 10 lock_window
check "the log, at /var/log/orbin, has the session's open" until_true 5 logged "LOGIN: the session is open"
check "and its end" logged "LOGOUT: the session has ended; the PC is locked"

# The link's end is logged; the log is full, so it is cut through a
# temporary file in its folder, which keeps the log's owner and mode.
send .close
check "logs the end of the link" until_true 10 grep -q 'The remote host closed the connection' "$log"
check "the log stays within its cap" test "$(stat -c %s "$log")" -le 102400
check "the log was cut through a new file" test "$(stat -c %i "$log")" != "$log_inode"
check "the cut log keeps its owner and mode" test "$(stat -c '%U:%G %a' "$log")" = "orbin:adm 640"
check "nothing else left in the log's folder" test "$(ls -A /var/log/orbin)" = orbin.log
check "no log beside the program" test ! -e "$root/usr/lib/orbin/.orbin-log-"*
check "and none named after the daemon" test ! -e "$root/usr/lib/orbin/orbin-daemon.log"
check "reconnects" until_true 20 connected_times 2

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
