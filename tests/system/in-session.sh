#!/bin/sh
# Runs a command as the customer would from their desktop: as the user of the
# desktop session on display :N, inside that session (its cgroup, so that
# logind and polkit count it as the session's), with the session's display,
# cookie, runtime folder and bus. Run as root inside the booted PC.
#
#     in-session :N COMMAND [ARGUMENT...]
#
# The session is found from its desktop's processes (a process of the user
# whose session scope it is in, whose environment names the display), not by
# asking logind: the rows also act while logind is stopped.
# Exit status: the command's; 125 when no session has that display.
set -eu
display=$1
shift
pid=
for process in /proc/[0-9]*; do
    uid=$(stat -c %u "$process" 2>/dev/null) || continue
    [ "$uid" != 0 ] || continue
    cgroup=$(sed -n 's/^0:://p' "$process/cgroup" 2>/dev/null) || continue
    case "$cgroup" in
        */user-"$uid".slice/session-*.scope) ;;
        *) continue ;;
    esac
    tr '\0' '\n' <"$process/environ" 2>/dev/null | grep -qx "DISPLAY=$display" || continue
    pid=${process#/proc/}
    break
done
if [ -z "$pid" ]; then
    echo "in-session: no desktop session on display $display" >&2
    exit 125
fi
user=$(getent passwd "$uid" | cut -d: -f1)
home=$(getent passwd "$uid" | cut -d: -f6)
session=${cgroup##*/session-}
session=${session%.scope}
echo $$ >"/sys/fs/cgroup$cgroup/cgroup.procs"
exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups --reset-env \
    env DISPLAY="$display" XAUTHORITY="$home/.Xauthority" XDG_RUNTIME_DIR="/run/user/$uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" XDG_SESSION_ID="$session" \
    XDG_SESSION_TYPE=x11 "$@"
