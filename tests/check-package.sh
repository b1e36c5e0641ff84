#!/usr/bin/env bash
# Checks the Debian package's content: files, owners and modes, conffiles,
# dependencies, maintainer scripts, and lintian without errors.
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
check "program, root's, not writable by others" has '-rwxr-xr-x' 'usr/lib/orbin/orbin'
check "session launcher" has '-rwxr-xr-x' 'usr/lib/orbin/orbin-session'
check "orbin.ini beside the program links to /etc" grep -q '\./usr/lib/orbin/orbin.ini -> /etc/orbin/orbin.ini' <<<"$listing"
check "orbin.log beside the program links to /var/log" grep -q '\./usr/lib/orbin/orbin.log -> /var/log/orbin/orbin.log' <<<"$listing"
check "sample configuration" has '-rw-r--r--' 'etc/orbin/orbin.ini'
check "user unit" has '-rw-r--r--' 'usr/lib/systemd/user/orbin.service'
check "user unit enabled for the graphical session" grep -q 'graphical-session.target.wants/orbin.service -> ../orbin.service' <<<"$listing"
check "autostart entry" has '-rw-r--r--' 'etc/xdg/autostart/orbin.desktop'
check "console switching off" has '-rw-r--r--' 'etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf'
check "man page" has '-rw-r--r--' 'usr/share/man/man1/orbin.1.gz'
check "copyright" has '-rw-r--r--' 'usr/share/doc/orbin/copyright'
check "changelog" has '-rw-r--r--' 'usr/share/doc/orbin/changelog.Debian.gz'

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "conffiles" test "$conffiles" = "$(printf '%s\n' /etc/orbin/orbin.ini /etc/xdg/autostart/orbin.desktop /etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf)"
postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst)
check "postinst grants CAP_SYS_BOOT" grep -q 'setcap cap_sys_boot+ep /usr/lib/orbin/orbin' <<<"$postinst"
check "postinst makes the log writable" grep -q 'chmod 0666 /var/log/orbin/orbin.log' <<<"$postinst"

depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6widgets6 libqt6network6 libqt6gui6 libqt6core6 qt6-qpa-plugins libcap2-bin; do
    check "depends on $package" grep -q "$package" <<<"$depends"
done
check "version" test "$(dpkg-deb -f "$deb" Version)" = 0.1.0-1

sample=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/orbin/orbin.ini)
for key in SERVER BACKGROUND LOGIN LOGOUT HREF SHOWTIME SHOWPRICE SHOWLIMIT ONLOGIN ONLOGOUT ONUNDO ONPAY; do
    check "sample documents $key" grep -q "$key" <<<"$sample"
done
# Every line of the sample is a comment: installing it changes no default.
check "sample sets nothing" test -z "$(grep -v '^#' <<<"$sample" | grep -v '^$')"

lintian_output=$(lintian --allow-root "$deb" 2>&1)
check "lintian reports no errors" test -z "$(grep '^E:' <<<"$lintian_output")"
grep -E '^[EW]:' <<<"$lintian_output" | sed 's/^/lintian: /'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
