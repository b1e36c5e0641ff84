#!/usr/bin/env bash
# Checks the Debian packages that scripts/package made: orbin's content
# (files, owners and modes, conffiles, dependencies, no capability anywhere),
# orbin-simulator's, the debug symbols, the hardening of every program, and
# lintian; and runs orbin's maintainer scripts for installation, upgrade,
# removal and purge, which needs root (as not root, those are skipped and the
# test reports status 77).
# Usage: check-package.sh FOLDER (the one scripts/package filled)
set -uo pipefail
folder=$1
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
one() { # one PATTERN: the one file of the folder that matches
    local matches=("$folder"/$1)
    [ ${#matches[@]} -eq 1 ] && [ -f "${matches[0]}" ] && echo "${matches[0]}"
}
deb=$(one 'orbin_*.deb')
simulator_deb=$(one 'orbin-simulator_*.deb')
debug_deb=$(one 'orbin-dbgsym_*.deb')
simulator_debug_deb=$(one 'orbin-simulator-dbgsym_*.deb')
changes=$(one 'orbin_*.changes')
if [ -z "$deb" ] || [ -z "$simulator_deb" ] || [ -z "$debug_deb" ] || [ -z "$simulator_debug_deb" ] || [ -z "$changes" ]; then
    echo "FAIL: $folder should hold orbin, orbin-simulator, both debug symbol packages and one .changes; run scripts/package"
    ls -l "$folder" 2>&1
    exit 1
fi

# The release the packages are for, from their .changes: where the unit
# goes, and the version, depend on it.
distribution=$(awk '$1 == "Distribution:" { print $2 }' "$changes")
case "$distribution" in bookworm) number=12 unit_dir=lib/systemd/system ;;
                        *) number=13 unit_dir=usr/lib/systemd/system ;; esac
[ "$distribution" = trixie ] || [ "$distribution" = bookworm ] || number=unknown

listing=$(dpkg-deb -c "$deb")
has() { grep -qE "^$1 +root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2( |$)" <<<"$listing"; }
lacks() { ! grep -qE " \./$1" <<<"$listing"; }
check "no program but the PC's own: no all-in-one client" lacks 'usr/lib/orbin/orbin( |$)'
check "guard, root's, not writable by others, not set-id" has '-rwxr-xr-x' 'usr/lib/orbin/orbin-guard'
for program in orbin-daemon orbin-greeter orbin-session; do
    check "$program, root's, not writable by others, not set-id" has '-rwxr-xr-x' "usr/lib/orbin/$program"
done
check "the greeter for LightDM" has '-rw-r--r--' 'usr/share/xgreeters/orbin-greeter.desktop'
check "LightDM's drop-in, out of /etc (gone with the package)" has '-rw-r--r--' \
    'usr/share/lightdm/lightdm.conf.d/90-orbin-greeter.conf'
greeter=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/xgreeters/orbin-greeter.desktop 2>/dev/null)
check "the greeter runs Orbin's" grep -qx 'Exec=/usr/lib/orbin/orbin-greeter' <<<"$greeter"
dropin=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lightdm/lightdm.conf.d/90-orbin-greeter.conf 2>/dev/null)
check "the drop-in selects it" grep -qx 'greeter-session=orbin-greeter' <<<"$dropin"
check "the package depends on LightDM" grep -qE '(^|, )lightdm(,|$| )' <<<"$(dpkg-deb -f "$deb" Depends)"
check "the guard on root's PATH" grep -q '\./usr/sbin/orbin-guard -> \.\./lib/orbin/orbin-guard' <<<"$listing"
check "the desktop's renewal, root's, not set-id" has '-rwxr-xr-x' 'usr/lib/orbin/orbin-renew-desktop'
check "the renewal's PAM profile" has '-rw-r--r--' 'usr/share/pam-configs/orbin-desktop'
profile=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/pam-configs/orbin-desktop 2>/dev/null)
# requisite: a refusal ends the stack there, before pam_systemd registers
# anything; seteuid: as root also under a set-user-ID caller (su).
check "the profile runs the clean start as a session opens, as root, and stops there on a refusal" grep -qE \
    'requisite[[:space:]]+pam_exec\.so type=open_session seteuid quiet /usr/lib/orbin/orbin-renew-desktop$' <<<"$profile"
check "the profile holds the customer account to the lock screen in every account stack, as root" grep -qE \
    '^Account-Type: Additional$' <<<"$profile" && check "with its line" grep -qE \
    '^[[:space:]]+requisite[[:space:]]+pam_exec\.so seteuid quiet /usr/lib/orbin/orbin-renew-desktop$' <<<"$profile"
check "the profile comes before pam_systemd (priority above 0)" grep -qE '^Priority: [1-9]' <<<"$profile"
check "orbin.ini beside the program links to /etc" grep -q '\./usr/lib/orbin/orbin.ini -> /etc/orbin/orbin.ini' <<<"$listing"
check "orbin.log beside the program links to /var/log" grep -q '\./usr/lib/orbin/orbin.log -> /var/log/orbin/orbin.log' <<<"$listing"
check "sample configuration" has '-rw-r--r--' 'usr/share/doc/orbin/examples/orbin.ini'
check "sample of the guard's settings" has '-rw-r--r--' 'usr/share/doc/orbin/examples/guard.conf'
# The owner's settings are the owner's: the package ships neither file, so
# that no upgrade ever stops to ask about them.
check "no settings file shipped" lacks 'etc/orbin/.+'
check "the settings' folder" has 'drwxr-xr-x' 'etc/orbin/'
check "system unit for the guard, where Debian $number's debhelper wants it" has '-rw-r--r--' "$unit_dir/orbin-guard.service"
check "console switching off" has '-rw-r--r--' 'etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf'
check "man page" has '-rw-r--r--' 'usr/share/man/man1/orbin.1.gz'
check "the guard's man page" has '-rw-r--r--' 'usr/share/man/man8/orbin-guard.8.gz'
check "copyright" has '-rw-r--r--' 'usr/share/doc/orbin/copyright'
check "the README" has '-rw-r--r--' 'usr/share/doc/orbin/README.md(.gz)?'
check "changelog" has '-rw-r--r--' 'usr/share/doc/orbin/changelog.Debian.gz'
for language in de es pt_BR; do
    check "catalogue $language" has '-rw-r--r--' "usr/share/orbin/translations/orbin_$language.qm"
done
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/orbin/copyright)
check "copyright in the machine-readable format" grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright"
check "copyright grants the MIT licence (Expat)" grep -qx 'License: Expat' <<<"$copyright"
check "copyright has the licence's text" grep -q 'Permission is hereby granted, free of charge' <<<"$copyright"
# The guard is the one way Orbin starts: nothing the desktop user could stop,
# mask or hide.
check "no user unit" lacks '(usr/)?lib/systemd/user/'
check "no unit enabled by a shipped link" lacks '.*\.(target|service)\.(wants|requires)/'
check "no autostart entry" lacks 'etc/xdg/autostart/'

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$unit_dir/orbin-guard.service" 2>/dev/null)
unit_has() { grep -qx "$1" <<<"$unit"; }
check "the unit runs the guard" unit_has 'ExecStart=/usr/lib/orbin/orbin-guard'
check "the unit restarts the guard after any end" unit_has 'Restart=always'
check "the unit restarts it after 1 s" unit_has 'RestartSec=1'
check "the unit never stops restarting it" unit_has 'StartLimitIntervalSec=0'
check "the unit waits for the guard to say it is up" unit_has 'Type=notify'
check "the unit restarts a guard that stops feeding its watchdog" unit_has 'WatchdogSec=10'
check "the unit hears the guard alone" unit_has 'NotifyAccess=main'
check "a restart stops the guard's own process alone" unit_has 'KillMode=process'
check "the unit wants logind" unit_has 'Wants=systemd-logind.service'
check "the unit starts after logind" unit_has 'After=systemd-logind.service'
check "the unit is up before the display manager" unit_has 'Before=display-manager.service'
check "the unit is enabled for the graphical boot" unit_has 'WantedBy=graphical.target'
check "the unit runs the guard as root" test -z "$(grep -E '^(User|Group|DynamicUser)=' <<<"$unit")"

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./$unit_dir/orbin-daemon.service" 2>/dev/null)
check "system unit for the daemon" has '-rw-r--r--' "$unit_dir/orbin-daemon.service"
check "the daemon runs as orbin" unit_has 'User=orbin'
check "the daemon's unit waits for it to say it is up" unit_has 'Type=notify'
check "the daemon's unit restarts a daemon that stops feeding its watchdog" unit_has 'WatchdogSec=10'
check "the daemon's unit restarts it after any end" unit_has 'Restart=always'
check "the daemon's socket folder is made for it" unit_has 'RuntimeDirectory=orbin-daemon'
check "the daemon takes the greeter's account and the customer's setting" \
    unit_has 'ExecStart=/usr/lib/orbin/orbin-daemon --greeter-user lightdm --settings /etc/orbin/guard.conf'
check "the daemon is up before the display manager" unit_has 'Before=display-manager.service'

conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "conffiles" test "$conffiles" = /etc/X11/xorg.conf.d/50-orbin-no-console-switch.conf
script() { dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$1" 2>/dev/null; }

# The maintainer scripts, run for real as dpkg runs them, each sequence in a
# mount namespace of its own whose /var/log and /run are empty: what the
# scripts write lands there, and systemd is running or not as the case wants
# (/run/systemd/system). The systemd helpers and pam-auth-update they call
# are stand-ins that record their arguments; they also cover the real ones,
# so that nothing the scripts do reaches this machine's services or its PAM.
if [ "$(id -u)" -eq 0 ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    dpkg-deb -e "$deb" "$work/control"
    mkdir "$work/bin"
    cat >"$work/bin/stand-in" <<'EOF_STAND_IN'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
# "was-enabled" is true unless the owner turned the unit off, as
# deb-systemd-helper answers it on a first installation too.
case " $* " in *" was-enabled "*) [ -z "${OWNER_DISABLED:-}" ] ;; esac
EOF_STAND_IN
    chmod 755 "$work/bin/stand-in"
    for name in deb-systemd-helper deb-systemd-invoke systemctl pam-auth-update; do
        ln -s stand-in "$work/bin/$name"
    done

    # in_namespace NAME SYSTEMD(yes|no) SETUP 'SCRIPT ARGS...'...: runs the
    # scripts in order, on a machine that SETUP (shell code) prepared; leaves
    # NAME.calls, NAME.status (one "SCRIPT ARGS: STATUS" line each) and
    # NAME.files (what /var/log holds afterwards) in $work.
    in_namespace() {
        local name=$1 systemd=$2 setup=$3
        shift 3
        CALLS=$work/$name.calls unshare --mount --propagation private bash -c '
            set -u
            work=$1 name=$2 systemd=$3 setup=$4
            shift 4
            mount -t tmpfs -o mode=755 orbin-test /run || exit 1
            mount -t tmpfs -o mode=755 orbin-test /var/log || exit 1
            # The accounts postinst adds go to a copy of /etc, and the
            # client user'"'"'s home to an empty /var/lib.
            cp -a /etc "$work/$name.etc" && mount --bind "$work/$name.etc" /etc || exit 1
            mount -t tmpfs -o mode=755 orbin-test /var/lib || exit 1
            mount -t tmpfs -o mode=755 orbin-test /var/cache || exit 1
            for name_ in deb-systemd-helper deb-systemd-invoke systemctl pam-auth-update; do
                for path in /usr/bin/$name_ /usr/sbin/$name_ /bin/$name_ /sbin/$name_; do
                    [ -f "$path" ] && { mount --bind "$work/bin/stand-in" "$path" || exit 1; }
                done
            done
            [ "$systemd" = yes ] && mkdir -p /run/systemd/system
            eval "$setup"
            : >"$CALLS"
            for call in "$@"; do
                set -- $call
                PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin "$work/control/$1" "${@:2}" </dev/null >/dev/null 2>&1
                echo "$call: $?"
            done >"$work/$name.status"
            (cd /var/log && find . -mindepth 1 \( -type f -printf "%M %u:%g %p %s\n" \) -o -printf "%M %u:%g %p\n" | sort) >"$work/$name.files"
            (cd /var/lib && find . -mindepth 1 -maxdepth 1 -printf "%M %u:%g %p\n" | sort) >"$work/$name.lib"
            (cd /var/cache && find . -mindepth 1 -maxdepth 1 -printf "%M %u:%g %p\n" | sort) >"$work/$name.cache"
            getent passwd orbin >"$work/$name.account" || :
        ' in_namespace "$work" "$name" "$systemd" "$setup" "$@"
    }
    ran_cleanly() { test -s "$work/$1.status" && ! grep -qv ': 0$' "$work/$1.status"; }
    called() { grep -qxF -e "$2" "$work/$1.calls"; }
    never_called() { test -f "$work/$1.calls" && ! grep -qE -e "$2" "$work/$1.calls"; }
    left() { grep -qxF -e "$2" "$work/$1.files"; }
    # Restarting the guard restarts every session window, in the middle of a
    # paid session.
    stops_or_restarts='(^| )(stop|restart|try-restart|reload-or-restart|try-reload-or-restart|condrestart|force-reload|kill)( |$)'
    an_old_log='mkdir -p /var/log/orbin && printf "old entry\r\n" >/var/log/orbin/orbin.log && chmod 0640 /var/log/orbin/orbin.log'

    in_namespace install yes '' 'postinst configure'
    check "postinst succeeds on a first installation" ran_cleanly install
    check "postinst enables the guard" called install 'deb-systemd-helper enable orbin-guard.service'
    check "postinst starts the daemon and the guard" called install \
        'deb-systemd-invoke start orbin-daemon.service orbin-guard.service'
    check "postinst enables the daemon" called install 'deb-systemd-helper enable orbin-daemon.service'
    check "postinst makes the log, the client user's, readable by adm" \
        left install '-rw-r----- orbin:adm ./orbin/orbin.log 0'
    check "postinst gives the log's folder to the client user, readable by adm" \
        left install 'drwxr-s--- orbin:adm ./orbin'
    account_is() { IFS=: read -r name _ _ _ _ home shell <"$work/$1.account" && [ "$name:$home:$shell" = "$2" ]; }
    check "postinst adds the system user orbin, with no login shell" \
        account_is install 'orbin:/var/lib/orbin:/usr/sbin/nologin'
    check "the system user is a system account" \
        test "$(cut -d: -f3 "$work/install.account")" -lt 1000
    check "orbin's home is root's, readable by orbin" grep -qx 'drwxr-x--- root:orbin ./orbin' "$work/install.lib"
    check "postinst makes no cache" test ! -s "$work/install.cache"
    check "postinst adds the renewal to the session stack" called install 'pam-auth-update --package'

    # Upgraded over itself, as dpkg runs the old and the new scripts.
    in_namespace upgrade yes "$an_old_log" 'prerm upgrade 0.1.0-1' 'postrm upgrade 0.1.0-1' 'postinst configure 0.1.0-1'
    check "the scripts succeed on an upgrade" ran_cleanly upgrade
    check "an upgrade keeps the guard enabled" called upgrade 'deb-systemd-helper enable orbin-guard.service'
    check "an upgrade starts the daemon and the guard (when stopped)" called upgrade \
        'deb-systemd-invoke start orbin-daemon.service orbin-guard.service'
    check "an upgrade neither stops nor restarts a running guard" never_called upgrade "$stops_or_restarts"
    check "an upgrade does not mask the guard" never_called upgrade ' mask '
    check "an upgrade keeps the renewal in the session stack" never_called upgrade 'pam-auth-update .*--remove'
    check "an upgrade keeps the log and hands it to the client user" \
        left upgrade '-rw-r----- orbin:adm ./orbin/orbin.log 11'
    # From the days when the client ran as the desktop user: a log that
    # anyone could write is taken back.
    in_namespace open_log yes "$an_old_log; chmod 0666 /var/log/orbin/orbin.log" 'postinst configure 0.1.0-1'
    check "an upgrade takes a world-writable log back" \
        left open_log '-rw-r----- orbin:adm ./orbin/orbin.log 11'

    # What the client user planted where the log goes is never followed:
    # a link to a file of root's, and a second name of one.
    planted='mkdir -p /var/log/orbin && echo secret >/var/log/secret && chmod 0600 /var/log/secret'
    in_namespace planted_link yes "$planted && ln -s /var/log/secret /var/log/orbin/orbin.log" 'postinst configure 0.1.0-1'
    in_namespace planted_name yes "$planted && ln /var/log/secret /var/log/orbin/orbin.log" 'postinst configure 0.1.0-1'
    for planted in planted_link planted_name; do
        check "postinst makes the log anew over a planted ${planted#planted_}" \
            left "$planted" '-rw-r----- orbin:adm ./orbin/orbin.log 0'
        check "and leaves the file it named as it was (${planted#planted_})" \
            left "$planted" '-rw------- root:root ./secret 7'
    done

    OWNER_DISABLED=1 in_namespace disabled yes '' 'postinst configure 0.1.0-1'
    check "an upgrade keeps the owner's disable" never_called disabled '^deb-systemd-helper enable '
    check "and records the unit's state" called disabled 'deb-systemd-helper update-state orbin-guard.service'

    # A chroot, an image being built: only the enablement is recorded.
    in_namespace offline no '' 'postinst configure' 'prerm remove' 'postrm remove'
    check "the scripts succeed without systemd" ran_cleanly offline
    check "without systemd postinst enables the guard" called offline 'deb-systemd-helper enable orbin-guard.service'
    check "without systemd no service is started, stopped or reloaded" \
        never_called offline '^(deb-systemd-invoke|systemctl) '
    check "without systemd postinst makes the log" left offline '-rw-r----- orbin:adm ./orbin/orbin.log 0'

    owner_settings='mkdir -p /etc/orbin && echo SERVER=10.0.0.1 >/etc/orbin/orbin.ini && echo DESKTOP_SIZE=1G >/etc/orbin/guard.conf'
    # What the guard wrote for LightDM from CUSTOMER.
    customer_dropin='mkdir -p /etc/lightdm/lightdm.conf.d && echo autologin-user=customer >/etc/lightdm/lightdm.conf.d/60-orbin-customer.conf'
    in_namespace remove yes "$an_old_log; $owner_settings; $customer_dropin" 'prerm remove' 'postrm remove'
    check "the scripts succeed on a removal" ran_cleanly remove
    check "prerm stops the daemon and the guard on removal" called remove \
        'deb-systemd-invoke stop orbin-daemon.service orbin-guard.service'
    check "prerm takes the renewal out of the session stack" \
        called remove 'pam-auth-update --package --remove orbin-desktop'
    check "postrm has systemd forget the removed unit" called remove 'systemctl --system daemon-reload'
    check "a removal keeps the log" left remove '-rw-r----- root:root ./orbin/orbin.log 11'
    check "a removal gives LightDM back its own login (the customer's drop-in goes)" \
        test ! -e "$work/remove.etc/lightdm/lightdm.conf.d/60-orbin-customer.conf"

    # A session stack changed by hand, which pam-auth-update leaves alone:
    # the removal is refused while a line names the program.
    in_namespace kept_line yes \
        'echo "session required pam_exec.so quiet /usr/lib/orbin/orbin-renew-desktop" >>/etc/pam.d/common-session' \
        'prerm remove'
    check "prerm refuses a removal that would leave PAM naming a missing program" \
        grep -qx 'prerm remove: 1' "$work/kept_line.status"

    in_namespace purge yes "$an_old_log; $owner_settings; : >/var/log/orbin/orbin.log.1; mkdir /var/lib/orbin /var/cache/orbin" \
        'prerm remove' 'postrm remove' 'postrm purge'
    check "the scripts succeed on a purge" ran_cleanly purge
    check "postrm forgets the units' state on purge" called purge \
        'deb-systemd-helper purge orbin-daemon.service orbin-guard.service'
    gone() { test -f "$work/$1.files" && test ! -s "$work/$1.files"; }
    check "postrm removes the log and its folder on purge" gone purge
    check "postrm removes the client user's home on purge" test ! -s "$work/purge.lib"
    check "postrm removes the cache an earlier version made, on purge" test ! -s "$work/purge.cache"
    check "postrm removes the owner's settings on purge" test ! -e "$work/purge.etc/orbin/orbin.ini" -a ! -e "$work/purge.etc/orbin/guard.conf"
    check "a removal keeps the owner's settings" test -s "$work/remove.etc/orbin/orbin.ini" -a -s "$work/remove.etc/orbin/guard.conf"
else
    echo "skipped: the maintainer scripts run in a mount namespace of their own, which needs root;" \
         "run the package tests as root to check them"
    skipped=1
fi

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
for package in libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins libsystemd0; do
    check "depends on $package" grep -q "$package" <<<"$depends"
done
check "no dependency on libcap2-bin" test -z "$(grep 'libcap2-bin' <<<"$depends")"
# The client's link runs on the system's sockets: no networking library (and
# what it loads) on the café PCs. The simulator uses Qt Network.
check "no dependency on libqt6network6" test -z "$(grep 'libqt6network6' <<<"$depends")"
check "the simulator depends on libqt6network6" grep -q libqt6network6 <<<"$(dpkg-deb -f "$simulator_deb" Depends)"
# Each release's packages carry it in their version, so that one built for
# Debian 13 never replaces one built for 12 as if it were the same.
expected_version=$(dpkg-parsechangelog -l "$(dirname "$0")/../debian/changelog" -S Version)~deb${number}u1
check "version for Debian $number" test "$(dpkg-deb -f "$deb" Version)" = "$expected_version"

sample=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/orbin/examples/orbin.ini)
for key in SERVER BACKGROUND LOGIN LOGOUT HREF SHOWTIME SHOWPRICE SHOWLIMIT ONLOGIN ONLOGOUT ONUNDO ONPAY OFFLINELOCK; do
    check "sample documents $key" grep -q "$key" <<<"$sample"
done
# Every line of the sample is a comment: installing it changes no default.
check "sample sets nothing" test -z "$(grep -v '^#' <<<"$sample" | grep -v '^$')"

# The simulator: a package of its own, for an owner's laptop.
simulator_listing=$(dpkg-deb -c "$simulator_deb")
simulator_has() { grep -qE "^$1 +root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2( |$)" <<<"$simulator_listing"; }
check "simulator on the search path" simulator_has '-rwxr-xr-x' 'usr/bin/orbin-simulator'
check "simulator's man page" simulator_has '-rw-r--r--' 'usr/share/man/man1/orbin-simulator.1.gz'
check "the repository tool beside it" simulator_has '-rwxr-xr-x' 'usr/bin/orbin-publish'
check "the repository tool's man page" simulator_has '-rw-r--r--' 'usr/share/man/man1/orbin-publish.1.gz'
check "simulator's copyright" simulator_has '-rw-r--r--' 'usr/share/doc/orbin-simulator/copyright'
check "the simulator is not in orbin" lacks 'usr/bin/orbin-simulator'
check "the simulator needs neither orbin nor a display" \
    test -z "$(dpkg-deb -f "$simulator_deb" Depends | grep -E '(^|[ ,])(orbin|libqt6widgets6|libqt6gui6)( |,|$)')"
check "simulator version" test "$(dpkg-deb -f "$simulator_deb" Version)" = "$expected_version"

# Every program: the hardening dpkg-buildflags gives (PIE, stack protector,
# fortify, read-only relocations, immediate binding), no run-time search
# path, and its debug symbols in the debug package, found by build ID.
# (hardening-check's control-flow check is left out: Debian 12's C start
# files carry no control-flow marking, so no program linked on it has one.)
programs=$(mktemp -d)
dpkg-deb -x "$deb" "$programs"
dpkg-deb -x "$simulator_deb" "$programs"
dpkg-deb -x "$debug_deb" "$programs"
dpkg-deb -x "$simulator_debug_deb" "$programs"
# Debian 13's hardening-check also wants branch protection, which on x86
# is that same control-flow marking: left out there too.
skipped_checks=(--nocfprotection)
if { hardening-check --help 2>&1 || true; } | grep -- --nobranchprotection >/dev/null; then
    skipped_checks+=(--nobranchprotection)
fi
for program in usr/lib/orbin/orbin-guard usr/lib/orbin/orbin-renew-desktop usr/lib/orbin/orbin-daemon \
               usr/lib/orbin/orbin-greeter usr/lib/orbin/orbin-session usr/bin/orbin-simulator; do
    report=$(hardening-check "${skipped_checks[@]}" "$programs/$program")
    check "$program is hardened" test $? -eq 0
    grep -E ': no|not found' <<<"$report" | sed "s|^|hardening-check: $program:|"
    check "$program has no run-time search path" \
        test -z "$(readelf -d "$programs/$program" | grep -E 'R(UN)?PATH')"
    id=$(readelf -n "$programs/$program" | awk '/Build ID:/ { print $3 }')
    check "$program's debug symbols" test -s "$programs/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
done
rm -rf "$programs"

# lintian on everything the build made: no error, and no warning but the one
# every first upload has. Its informational and pedantic tags are printed.
lintian_output=$(lintian --allow-root --display-info --pedantic "$changes" 2>&1)
check "lintian reports no errors" test -z "$(grep '^E:' <<<"$lintian_output")"
check "lintian warns of nothing but the first upload" \
    test -z "$(grep '^W:' <<<"$lintian_output" | grep -v ' initial-upload-closes-no-bugs')"
grep -E '^[EWIP]:' <<<"$lintian_output" | sed 's/^/lintian: /'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
# CTest counts status 77 as skipped (SKIP_RETURN_CODE of this test).
[ -z "${skipped:-}" ] || exit 77
