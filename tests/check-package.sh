#!/usr/bin/env bash
# Checks the Debian package's content: files, owners and modes, conffiles,
# dependencies, maintainer scripts, no capability anywhere, and lintian
# without errors.
# Usage: check-package.sh PACKAGE.deb
set -uo pipefail
deb=$1
passed=0
failed=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}" >/dev/null 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1"
    fi
}

listing=$(dpkg-deb -c "$deb")
has() { grep -qE "^$1 +root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2( |$)" <<<"$listing"; }
lacks() { ! grep -qE " \./$1" <<<"$listing"; }
not() { ! "$@"; }
check "program, root's, not writable by others" has '-rwxr-xr-x' 'usr/lib/orbin/orbin'
check "guard, root's, not writable by others, not set-id" has '-rwxr-xr-x' 'usr/lib/orbin/orbin-guard'
check "orbin.ini beside the program links to /etc" grep -q '\./usr/lib/orbin/orbin.ini -> /etc/orbin/orbin.ini' <<<"$listing"
check "orbin.log beside the program links to /var/log" grep -q '\./usr/lib/orbin/orbin.log -> /var/log/orbin/orbin.log' <<<"$listing"
check "sample configuration" has '-rw-r--r--' 'etc/orbin/orbin.ini'
check "system unit for the guard" has '-rw-r--r--' 'usr/lib/systemd/system/orbin-guard.service'
check "console switching off" has '-rw-r--r--' 'etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf'
check "man page" has '-rw-r--r--' 'usr/share/man/man1/orbin.1.gz'
check "the guard's man page" has '-rw-r--r--' 'usr/share/man/man8/orbin-guard.8.gz'
check "copyright" has '-rw-r--r--' 'usr/share/doc/orbin/copyright'
check "changelog" has '-rw-r--r--' 'usr/share/doc/orbin/changelog.Debian.gz'
# The guard is the one way Orbin starts: nothing the desktop user could stop,
# mask or hide.
check "no user unit" lacks '(usr/)?lib/systemd/user/'
check "no unit enabled by a shipped link" lacks '.*\.(target|service)\.(wants|requires)/'
check "no autostart entry" lacks 'etc/xdg/autostart/'
check "no session launcher" lacks 'usr/lib/orbin/orbin-session'

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/orbin-guard.service 2>/dev/null)
unit_has() { grep -qx "$1" <<<"$unit"; }
check "the unit runs the guard" unit_has 'ExecStart=/usr/lib/orbin/orbin-guard'
check "the unit restarts the guard after any end" unit_has 'Restart=always'
check "the unit restarts it after 1 s" unit_has 'RestartSec=1'
check "the unit never stops restarting it" unit_has 'StartLimitIntervalSec=0'
check "the unit wants logind" unit_has 'Wants=systemd-logind.service'
check "the unit starts after logind" unit_has 'After=systemd-logind.service'
check "the unit is enabled for the graphical boot" unit_has 'WantedBy=graphical.target'
check "the unit runs the guard as root" test -z "$(grep -E '^(User|Group|DynamicUser)=' <<<"$unit")"

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "conffiles" test "$conffiles" = "$(printf '%s\n' /etc/orbin/orbin.ini /etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf)"
script() { dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$1" 2>/dev/null; }
postinst=$(script postinst)
prerm=$(script prerm)
postrm=$(script postrm)
check "postinst makes the log writable" grep -q 'chmod 0666 /var/log/orbin/orbin.log' <<<"$postinst"
check "postinst enables the guard" grep -q 'deb-systemd-helper enable orbin-guard.service' <<<"$postinst"
check "postinst starts the guard" grep -q 'deb-systemd-invoke start orbin-guard.service' <<<"$postinst"
# Restarting the guard restarts every client: an open session would lock.
commands_only() { grep -v '^[[:space:]]*#' <<<"$1"; }
check "an upgrade does not restart a running guard" not grep -qw 'restart' <<<"$(commands_only "$postinst")"
check "postinst starts it only under systemd" grep -q 'if \[ -d /run/systemd/system \]' <<<"$postinst"
check "prerm stops the guard on removal" grep -q 'deb-systemd-invoke stop orbin-guard.service' <<<"$prerm"
check "postrm forgets the guard on purge" grep -q 'deb-systemd-helper purge orbin-guard.service' <<<"$postrm"
check "postrm removes the log on purge" grep -q 'rm -rf /var/log/orbin' <<<"$postrm"

# No file of the package carries a capability, and no maintainer script
# grants one: the client asks the guard to restart the machine.
# (A file capability travels in the data archive as an extended attribute.)
no_file_capability() { test "$(dpkg-deb --fsys-tarfile "$deb" | LC_ALL=C grep -ac 'security\.capability')" = 0; }
check "no file capability in the package" no_file_capability
no_setcap() {
    local name
    for name in preinst postinst prerm postrm config; do
        grep -q 'setcap' <<<"$(script "$name")" && return 1
    done
    return 0
}
check "no maintainer script sets a capability" no_setcap

depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6widgets6 libqt6network6 libqt6gui6 libqt6core6 qt6-qpa-plugins libsystemd0; do
    check "depends on $package" grep -q "$package" <<<"$depends"
done
check "no dependency on libcap2-bin" test -z "$(grep 'libcap2-bin' <<<"$depends")"
check "version" test "$(dpkg-deb -f "$deb" Version)" = 0.1.0-1

sample=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/orbin/orbin.ini)
for key in SERVER BACKGROUND LOGIN LOGOUT HREF SHOWTIME SHOWPRICE SHOWLIMIT ONLOGIN ONLOGOUT ONUNDO ONPAY; do
    check "sample documents $key" grep -q "$key" <<<"$sample"
done
# Every line of the sample is a comment: installing it changes no default.
check "sample sets nothing" test -z "$(grep -v '^#' <<<"$sample" | grep -v '^$')"

lintian_output=$(lintian --allow-root "$deb" 2>&1)
check "lintian reports no errors" test -z "$(grep '^E:' <<<"$lintian_output")"
check "lintian warns of nothing but the first upload" \
    test -z "$(grep '^W:' <<<"$lintian_output" | grep -v ' initial-upload-closes-no-bugs')"
grep -E '^[EW]:' <<<"$lintian_output" | sed 's/^/lintian: /'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
