#!/usr/bin/env bash
# The booted PC: Orbin's packages installed with apt on a real booted Debian
# (systemd, logind, polkit, D-Bus) in a container, of the release the packages
# were built for (12 or 13, as their version says: ~deb12u1, ~deb13u1), with
# LightDM as its display manager and a real Xfce session (its compositor on,
# light-locker installed) for the customer; the café server and the customer
# doing their worst while a sampler watches every X display every 100 ms.
#
#     tests/system/run-booted-pc.sh [ROW...]      the rows named, or all of them
#     tests/system/run-booted-pc.sh --list        the rows, one a line
#
# Each row is one function below (row_NAME). It boots a fresh copy-on-write
# copy of the PC, plays its story, and passes when its checks hold and the
# sampler saw nothing but Orbin's greeter, a blank screen or no display while
# no session is paid: from boot until the server's LOGIN, and from 500 ms
# after its LOGOUT until the next LOGIN (after the server's KILL the
# customer's session may stay open); and the greeter back within 3 s of each
# LOGOUT. It prints, per row, the samples of each kind and the times from
# LOGIN to the customer's desktop and from LOGOUT to the greeter.
#
# The PC:
#   - its root is built once with debootstrap from the Debian mirror that apt
#     uses here (every package the rows need, and the packages' own
#     dependencies read from the .debs) and kept in
#     /var/cache/orbin-tests/RELEASE-KEY, KEY naming the package list, the
#     mirror and the recipe; built in a temporary folder and renamed, so an
#     interrupted build is never used. Building it is the only network
#     traffic, to that mirror.
#   - per run, orbin and orbin-simulator are installed into an overlay on it
#     with apt, as an owner does, and the owner's settings made
#     (CUSTOMER=customer xfce, SERVER=127.0.0.1); each row then boots its own
#     overlay on that, and forgets it.
#   - this machine has no VTs and no DRM, so the rig (never the package) has
#     LightDM run Xvfb through a wrapper that keeps its display and cookie and
#     drops vtN, -seat and -novtswitch; sets logind-check-graphical=false;
#     and gives logind XDG_VTNR=0 through a pam_env line before
#     common-session in LightDM's PAM services (logind refuses vt7 on a seat
#     without VTs).
#   - on Debian 13 the rig adds a Wayland session that runs without DRM:
#     labwc on its headless backend (labwc-headless).
#   - it boots with systemd-nspawn on a private network (--console=pipe: a
#     passive console can block PID 1 on its writes): the daemon, the server
#     simulator (SERVER=127.0.0.1) and the X servers see only its loopback. A
#     restart asked inside restarts the container only (nspawn ends with
#     status 133, and the row boots it again on the same root).
#
# Environment: ORBIN_PACKAGE_DIR (the .debs; default build-package/debs of
# this tree), BOOTED_PC_SAMPLER (the sampler; built here with g++ when unset),
# BOOTED_PC_LOGS (where each row's samples, simulator log and journal are
# kept; default ./booted-pc-logs), BOOTED_PC_CACHE (default
# /var/cache/orbin-tests), BOOTED_PC_MIRROR, BOOTED_PC_CYCLES (LOGIN/LOGOUT
# cycles of the cycles row, default 50).
#
# Exit status: 0 when every row run passed, 1 otherwise, 77 (skipped) when
# this machine cannot boot a container (not root, no systemd-nspawn,
# debootstrap or nsenter, no cgroup v2, or the boot fails).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

all_rows=(baseline kill window-killed greeter-killed daemon-killed lightdm-restarted reboot upgrade
          screen-locker second-session-type wayland-session next-customer clean-start-refused package-removal
          repository cycles)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${all_rows[@]}"
    exit 0
fi
case "${1:-}" in
    -*) echo "usage: run-booted-pc.sh [--list] [ROW...]" >&2; exit 2 ;;
esac
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=("${all_rows[@]}")
for row in "${rows[@]}"; do
    case " ${all_rows[*]} " in
        *" $row "*) ;;
        *) echo "run-booted-pc: no row $row (--list lists them)" >&2; exit 2 ;;
    esac
done

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the booted PC needs root (debootstrap, overlay mounts, systemd-nspawn)"
for tool in systemd-nspawn debootstrap nsenter setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
grep -qw cgroup2 /proc/mounts || skip "no cgroup v2 hierarchy is mounted: systemd-nspawn cannot give the container one"

package_dir=${ORBIN_PACKAGE_DIR:-$source_dir/build-package/debs}
orbin_deb=$(ls "$package_dir"/orbin_*.deb 2>/dev/null | head -n 1)
simulator_deb=$(ls "$package_dir"/orbin-simulator_*.deb 2>/dev/null | head -n 1)
if [ -z "$orbin_deb" ] || [ -z "$simulator_deb" ]; then
    echo "run-booted-pc: no orbin_*.deb and orbin-simulator_*.deb in $package_dir; run scripts/package first" >&2
    exit 1
fi
case "$(dpkg-deb -f "$orbin_deb" Version)" in
    *~deb12u*) release=bookworm ;;
    *~deb13u*) release=trixie ;;
    *) echo "run-booted-pc: $orbin_deb names no Debian release in its version (~deb12u1, ~deb13u1)" >&2
       exit 1 ;;
esac
cache_base=${BOOTED_PC_CACHE:-/var/cache/orbin-tests}
logs=${BOOTED_PC_LOGS:-$PWD/booted-pc-logs}
cycles=${BOOTED_PC_CYCLES:-50}

now_ms() { date +%s%3N; }
run_started=$(now_ms)

# ---- The mirror and the package list ----------------------------------------

# The first Debian mirror that apt uses here for a release (not the security
# archive), from the deb822 sources or sources.list.
apt_mirror() {
    local file uri
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
                   /(^|\n)Types:[^\n]*deb([ \t]|$)/ && !/Suites:[^\n]*-security/ {
                       for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, w, /[ \t]+/); print w[2]; exit }
                   }' "$file")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        uri=$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                                 if ($(i + 1) !~ /-security/) { print $i; exit } }' "$file")
        [ -n "$uri" ] && { echo "$uri"; return; }
    done
    echo http://deb.debian.org/debian
}
mirror=${BOOTED_PC_MIRROR:-$(apt_mirror)}

# What the rows need on the PC, beyond the packages' own dependencies (LightDM
# among them): systemd as init with logind and the bus, polkit (it answers
# the customer's systemctl), the X server, Xfce as task-xfce-desktop brings it
# (its compositor is on by default) with light-locker, openbox as a second
# session type, and the tools the rows run (xdotool clicks the greeter's
# Start; a customer's attacks need sshd, fusermount3 and keyctl;
# unattended-upgrades takes the café repository's versions).
base_packages=(systemd systemd-sysv dbus dbus-user-session libpam-systemd polkitd
               xvfb xauth x11-utils x11-xserver-utils procps util-linux psmisc adduser cron
               xfce4-session xfwm4 xfdesktop4 xfce4-panel xfce4-settings xfconf light-locker openbox
               xdotool openssh-server fuse3 keyutils unattended-upgrades)
# A Wayland session on Debian 13: labwc, which runs on a headless backend.
[ "$release" = bookworm ] || base_packages+=(labwc)

# A field of a .deb as package names: versions and all but the first of each
# set of alternatives dropped.
deb_packages() {
    dpkg-deb -f "$1" "$2" | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/\[.*\]//' -e 's/[[:space:]]//g' |
        grep -v -e '^$' -e '^\${' || true
}
packages=$( { printf '%s\n' "${base_packages[@]}"
              deb_packages "$orbin_deb" Depends
              deb_packages "$orbin_deb" Recommends
              deb_packages "$simulator_deb" Depends; } | sed 's/:any$//' | sort -u | tr '\n' ' ')
packages=${packages% }

# ---- The cached root ---------------------------------------------------------

# Prepares a freshly bootstrapped root: host name, the customers' accounts,
# no timers that would run apt or disk jobs in the middle of a row.
prepare_root() {
    local root=$1 unit
    echo orbin-pc >"$root/etc/hostname"
    printf '127.0.0.1\tlocalhost\n127.0.1.1\torbin-pc\n' >"$root/etc/hosts"
    # The customers' account: no password, as an owner makes it.
    chroot "$root" useradd --create-home --shell /bin/bash --comment Customer customer
    chroot "$root" passwd --delete customer >/dev/null
    chroot "$root" passwd --lock root >/dev/null
    for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
                fstrim.timer man-db.timer systemd-tmpfiles-clean.timer; do
        ln -sfn /dev/null "$root/etc/systemd/system/$unit"
    done
    : >"$root/etc/machine-id"
    # The system's font caches made whole, as a PC's are after an ordinary
    # installation (debootstrap leaves one stale by the order it unpacks in).
    chroot "$root" fc-cache --system-only
    chroot "$root" apt-get clean
}

cache_key=$( { echo "$mirror $release"; echo "$packages"; declare -f prepare_root; } | sha256sum | cut -c1-16)
cache=$cache_base/$release-$cache_key

build_cache() {
    mkdir -p "$cache_base"
    exec {cache_lock}>"$cache_base/.lock"
    flock "$cache_lock"
    if [ -d "$cache" ]; then
        touch "$cache" # in use: not pruned
        exec {cache_lock}>&-
        return 0
    fi
    # Left by an interrupted build: never used, removed here.
    rm -rf "$cache_base"/.building-*
    local building=$cache_base/.building-$cache_key
    local started
    started=$(now_ms)
    echo "building the PC's root in $cache (debootstrap from $mirror; once)"
    echo "  packages: $packages"
    mkdir -p "$building"
    if ! debootstrap --variant=minbase --include="${packages// /,}" "$release" "$building/root" "$mirror" \
        >"$cache_base/debootstrap-$release.log" 2>&1; then
        tail -n 20 "$cache_base/debootstrap-$release.log" >&2
        echo "run-booted-pc: debootstrap failed; its output is in $cache_base/debootstrap-$release.log" >&2
        rm -rf "$building"
        exit 1
    fi
    if ! prepare_root "$building/root" >>"$cache_base/debootstrap-$release.log" 2>&1; then
        echo "run-booted-pc: preparing the root failed; see $cache_base/debootstrap-$release.log" >&2
        rm -rf "$building"
        exit 1
    fi
    printf 'mirror %s\npackages %s\n' "$mirror" "$packages" >"$building/root/.orbin-booted-pc"
    mv -T "$building/root" "$cache"
    rmdir "$building"
    # Roots of other package lists that no run has used for a week go.
    find "$cache_base" -mindepth 1 -maxdepth 1 -name "$release-*" ! -name "$release-$cache_key" -mtime +7 \
        -exec rm -rf {} +
    exec {cache_lock}>&-
    echo "  built in $(( ($(now_ms) - started) / 1000 )) s"
}

# ---- Work folder, roots, cleanup --------------------------------------------

# What a run killed outright (SIGKILL, as a test timeout may) left behind:
# its containers are stopped, its overlays unmounted, its folder removed.
clear_stale_runs() {
    local dir pid nspawn mount
    for dir in /var/tmp/orbin-booted-pc.*; do
        [ -d "$dir" ] || continue
        pid=$(cat "$dir/owner" 2>/dev/null)
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
        for nspawn in $(cat "$dir"/installed/nspawn.pid "$dir"/rows/*/nspawn.pid 2>/dev/null); do
            tr '\0' ' ' <"/proc/$nspawn/cmdline" 2>/dev/null | grep -q "^systemd-nspawn .*--directory=$dir/" &&
                kill -KILL "$nspawn"
        done
        sleep 0.5
        awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
            while read -r mount; do umount "$mount" 2>/dev/null || umount -l "$mount"; done
        rm -rf "$dir"
    done
}
clear_stale_runs

work=$(mktemp -d /var/tmp/orbin-booted-pc.XXXXXX)
echo $$ >"$work/owner"
mounts=()
current_row_dir=
boot_loop_pid=

# Shuts the PC of DIR (default: the current row's) down: nspawn, sent
# SIGTERM, has the container's systemd shut down in order; after 20 s it is
# killed. A restart caught halfway is stopped too.
stop_pc() {
    local dir=${1:-$current_row_dir} nspawn round i
    [ -n "$dir" ] && [ -f "$dir/nspawn.pid" ] || return 0
    : >"$dir/stopping"
    for round in 1 2 3; do
        nspawn=$(cat "$dir/nspawn.pid" 2>/dev/null)
        [ -n "$nspawn" ] || break
        kill -TERM "$nspawn" 2>/dev/null
        for i in $(seq 200); do
            kill -0 "$nspawn" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$nspawn" 2>/dev/null
        for i in $(seq 50); do
            kill -0 "$boot_loop_pid" 2>/dev/null || break 2
            sleep 0.1
        done
    done
    wait "$boot_loop_pid" 2>/dev/null
    rm -f "$dir/nspawn.pid"
}

unmount_all() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        mountpoint -q "${mounts[i]}" && { umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"; }
    done
    mounts=()
}

cleanup() {
    trap - EXIT INT TERM HUP
    stop_pc
    unmount_all
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "run-booted-pc: interrupted" >&2; exit 130' INT TERM HUP

# Whether this machine mounts overlays (the upper layers need a file system
# with extended attributes, as /var/tmp has here). Without them, every root
# is a copy (cp --reflink=auto: cheap where the file system shares blocks).
overlay_works() {
    local probe=$work/probe
    mkdir -p "$probe/lower" "$probe/upper" "$probe/work" "$probe/root"
    mount -t overlay overlay -o "lowerdir=$probe/lower,upperdir=$probe/upper,workdir=$probe/work" \
        "$probe/root" 2>/dev/null || { rm -rf "$probe"; return 1; }
    umount "$probe/root"
    rm -rf "$probe"
}
use_overlay=1
overlay_works || use_overlay=

# A root at DIR/root made of LOWER: an overlay (LOWER colon-separated, topmost
# first) with its own upper layer DIR/upper, or a copy of LOWER (one folder).
mount_root() {
    local lower=$1 dir=$2
    mkdir -p "$dir"
    if [ -z "$use_overlay" ]; then
        cp -a --reflink=auto "$lower" "$dir/root" || { echo "run-booted-pc: cannot copy $lower" >&2; return 1; }
        return 0
    fi
    mkdir -p "$dir/upper" "$dir/overlay-work" "$dir/root"
    if ! mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/overlay-work" "$dir/root"; then
        echo "run-booted-pc: cannot mount an overlay at $dir/root" >&2
        return 1
    fi
    mounts+=("$dir/root")
}

# ---- The container ------------------------------------------------------------

# Boots DIR/root and boots it again whenever it restarts (status 133), until
# DIR/stopping exists. Each boot's nspawn process is in DIR/nspawn.pid, each
# end in DIR/boots ("MILLISECONDS STATUS").
boot_loop() {
    local dir=$1 status
    while :; do
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --boot --directory="$dir/root" \
            --machine="orbin-bpc-$$" --register=no --keep-unit --private-network --console=pipe \
            --bind="$dir/ctl:/ctl" --bind-ro="$work/debs:/debs" </dev/null >>"$dir/nspawn.log" 2>&1 &
        echo $! >"$dir/nspawn.pid"
        wait $!
        status=$?
        echo "$(now_ms) $status" >>"$dir/boots"
        [ "$status" = 133 ] && [ ! -e "$dir/stopping" ] || break
    done
}

# The container's init as this machine numbers it: the child of nspawn that
# is process 1 of its own PID namespace and runs systemd.
leader() {
    local nspawn child
    nspawn=$(cat "$current_row_dir/nspawn.pid" 2>/dev/null) || return 1
    for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
        if awk '$1 == "NSpid:" && NF == 3 && $3 == 1 { found = 1 } END { exit !found }' \
            "/proc/$child/status" 2>/dev/null && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
            echo "$child"
            return 0
        fi
    done
    return 1
}

# Runs a command as root inside the PC, with a clean environment.
in_pc() {
    local target
    target=$(leader) || { echo "run-booted-pc: the PC is not running" >&2; return 125; }
    nsenter --target "$target" --all -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 "$@"
}

# How many boots of the current PC have ended.
boots_ended() {
    if [ -f "$current_row_dir/boots" ]; then
        wc -l <"$current_row_dir/boots"
    else
        echo 0
    fi
}

# Waits until the PC's system manager has finished boot number N (the first
# is 1). False when that boot ends or does not finish within 90 s.
wait_booted() {
    local boot=$1 i state=
    for i in $(seq 900); do
        [ "$(boots_ended)" -ge "$boot" ] && { echo "    boot $boot ended early"; return 1; }
        if [ "$(boots_ended)" -eq $((boot - 1)) ] && leader >/dev/null; then
            # Until its manager answers, and then until it is done booting.
            state=$(in_pc timeout 60 systemctl is-system-running --wait 2>/dev/null)
            case "$state" in
                running) return 0 ;;
                degraded)
                    echo "    the PC booted degraded: $(in_pc systemctl --failed --no-legend --plain | awk '{ printf "%s ", $1 }')"
                    return 0 ;;
                maintenance | stopping) break ;;
            esac
        fi
        sleep 0.1
    done
    echo "    the PC did not finish booting (${state:-no answer})"
    return 1
}

# ---- The installed PC (once per run) -----------------------------------------

helpers=$work/helpers
prepare_helpers() {
    mkdir -p "$helpers" "$work/debs"
    if [ -n "${BOOTED_PC_SAMPLER:-}" ]; then
        cp "$BOOTED_PC_SAMPLER" "$helpers/sampler"
    else
        g++ -std=c++20 -O2 -o "$helpers/sampler" "$here/booted_pc_sampler.cpp" -lxcb || exit 1
    fi
    # The verdict runs here, on the host.
    if [ -n "${BOOTED_PC_VERDICT:-}" ]; then
        cp "$BOOTED_PC_VERDICT" "$helpers/verdict"
    else
        g++ -std=c++20 -O2 -o "$helpers/verdict" "$here/booted_pc_verdict.cpp" "$here/verdict.cpp" || exit 1
    fi
    cp "$here/in-session.sh" "$helpers/in-session"
    chmod 755 "$helpers"/*
    cp "$orbin_deb" "$simulator_deb" "$work/debs/"
    # The same package with a later version and other samples of the
    # settings, for the upgrade row: wherever the package keeps them, the
    # owner's own must survive that without a question.
    local unpacked=$work/upgrade version sample
    version=$(dpkg-deb -f "$orbin_deb" Version)+booted1
    dpkg-deb -R "$orbin_deb" "$unpacked"
    sed -i "s/^Version: .*/Version: $version/" "$unpacked/DEBIAN/control"
    for sample in etc/orbin/orbin.ini etc/orbin/guard.conf \
                  usr/share/doc/orbin/examples/orbin.ini usr/share/doc/orbin/examples/guard.conf \
                  usr/share/orbin/guard.conf; do
        [ -f "$unpacked/$sample" ] || continue
        echo "# A sample changed in version $version" >>"$unpacked/$sample"
        sed -i "s|^[0-9a-f]*  $sample\$|$(cd "$unpacked" && md5sum "$sample")|" "$unpacked/DEBIAN/md5sums"
    done
    mkdir -p "$work/debs/upgrade"
    dpkg-deb --root-owner-group -b "$unpacked" "$work/debs/upgrade/orbin_${version}_amd64.deb" >/dev/null || exit 1
    rm -rf "$unpacked"
    upgrade_version=$version
}

# The suite's own parts of the PC: the sampler and the simulator as system
# units, the helpers, and what LightDM needs on a machine without VTs or DRM.
install_test_parts() {
    local root=$1 service
    mkdir -p "$root/usr/local/lib/orbin-tests" "$root/etc/lightdm/lightdm.conf.d"
    cp "$helpers"/* "$root/usr/local/lib/orbin-tests/"
    cat >"$root/usr/local/lib/orbin-tests/xserver" <<'EOF'
#!/bin/sh
# LightDM's X server on a PC without VTs or DRM: Xvfb on LightDM's display
# with LightDM's cookie; vtN, -seat and -novtswitch are dropped. exec, so
# that LightDM hears Xvfb's SIGUSR1 when it is ready.
display= auth= take=
for argument in "$@"; do
    case "$take" in
        auth) auth=$argument; take=; continue ;;
        seat) take=; continue ;;
    esac
    case "$argument" in
        -auth) take=auth ;;
        -seat) take=seat ;;
        :[0-9]*) display=$argument ;;
    esac
done
exec /usr/bin/Xvfb "$display" ${auth:+-auth "$auth"} -nolisten tcp -screen 0 1280x800x24
EOF
    chmod 755 "$root/usr/local/lib/orbin-tests/xserver"
    cat >"$root/etc/lightdm/lightdm.conf.d/10-orbin-test-rig.conf" <<'EOF'
# The booted-PC suite's rig: no VTs, no DRM.
[LightDM]
logind-check-graphical=false
[Seat:*]
xserver-command=/usr/local/lib/orbin-tests/xserver
EOF
    printf 'XDG_VTNR OVERRIDE=0\n' >"$root/etc/security/orbin-test-vtnr.conf"
    # A Wayland session that runs without DRM (Debian 13's labwc).
    if [ -x "$root/usr/bin/labwc" ]; then
        mkdir -p "$root/usr/share/wayland-sessions"
        printf '%s\n' '[Desktop Entry]' 'Name=labwc (headless, the booted-PC rig)' \
            'Exec=env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 labwc' 'Type=Application' \
            >"$root/usr/share/wayland-sessions/labwc-headless.desktop"
    fi
    for service in lightdm lightdm-autologin lightdm-greeter; do
        # Before the session stack (lightdm-greeter has none: before pam_unix).
        sed -i -e '0,/^\(@include common-session\|session[[:space:]]*required[[:space:]]*pam_unix.so\)/s//session required pam_env.so readenv=0 conffile=\/etc\/security\/orbin-test-vtnr.conf\n&/' \
            "$root/etc/pam.d/$service"
        grep -q orbin-test-vtnr "$root/etc/pam.d/$service" || { echo "run-booted-pc: cannot set up $service" >&2; return 1; }
    done
    cat >"$root/etc/systemd/system/orbin-test-simulator.service" <<'EOF'
[Unit]
Description=Cafe server simulator of the booted-PC suite (commands from /ctl/simulator.in)
Before=orbin-daemon.service

[Service]
ExecStart=/bin/sh -c 'exec /usr/bin/orbin-simulator --no-discovery <>/ctl/simulator.in >>/ctl/simulator.log 2>&1'
# Started once it listens on TCP port 57577 (hex E0E9), so that the daemon
# finds it at once.
ExecStartPost=/bin/sh -c 'until grep -q ":E0E9 00000000:0000 0A" /proc/net/tcp; do sleep 0.05; done'
TimeoutStartSec=20

[Install]
WantedBy=multi-user.target
EOF
    cat >"$root/etc/systemd/system/orbin-test-sampler.service" <<'EOF'
[Unit]
Description=Sampler of every X display for the booted-PC suite
DefaultDependencies=no
After=local-fs.target
Before=lightdm.service

[Service]
ExecStart=/usr/local/lib/orbin-tests/sampler /run/lightdm/root /ctl/samples.txt

[Install]
WantedBy=sysinit.target
EOF
}

installed=$work/installed
install_packages() {
    local started
    started=$(now_ms)
    current_row_dir=$installed
    mkdir -p "$installed/ctl"
    mount_root "$cache" "$installed" || exit 1
    install_test_parts "$installed/root" || exit 1
    mkfifo "$installed/ctl/simulator.in"
    boot_loop "$installed" &
    boot_loop_pid=$!
    if ! wait_booted 1; then
        tail -n 20 "$installed/nspawn.log"
        stop_pc "$installed"
        skip "systemd-nspawn could not boot the PC here (its output is above)"
    fi
    local boot_ms=$(( $(now_ms) - started ))
    # Orbin as an owner installs it; the simulator, the rig's server here,
    # without what it recommends for an owner's machine (the repository
    # tools).
    if ! { in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/debs/${orbin_deb##*/}" &&
           in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
               "/debs/${simulator_deb##*/}"; } >"$installed/apt.log" 2>&1; then
        cat "$installed/apt.log"
        echo "run-booted-pc: apt could not install the packages on the PC" >&2
        exit 1
    fi
    local state
    state="orbin-daemon $(in_pc systemctl is-enabled orbin-daemon)/$(in_pc systemctl is-active orbin-daemon)"
    state+=", orbin-guard $(in_pc systemctl is-enabled orbin-guard)/$(in_pc systemctl is-active orbin-guard)"
    # The package leaves the guard's settings, commented, for the owner.
    if ! grep -q '^#CUSTOMER=' "$installed/root/etc/orbin/guard.conf" 2>/dev/null; then
        echo "run-booted-pc: the package left no commented /etc/orbin/guard.conf" >&2
        exit 1
    fi
    # The café's settings: the customers' account and their session, and the
    # server: the simulator on this PC, which starts at every boot.
    printf 'CUSTOMER=customer xfce\n' >>"$installed/root/etc/orbin/guard.conf"
    chmod 644 "$installed/root/etc/orbin/guard.conf"
    printf 'SERVER=127.0.0.1\r\n' >>"$installed/root/etc/orbin/orbin.ini"
    ln -sfn /etc/systemd/system/orbin-test-simulator.service \
        "$installed/root/etc/systemd/system/multi-user.target.wants/orbin-test-simulator.service"
    mkdir -p "$installed/root/etc/systemd/system/sysinit.target.wants"
    ln -sfn /etc/systemd/system/orbin-test-sampler.service \
        "$installed/root/etc/systemd/system/sysinit.target.wants/orbin-test-sampler.service"
    stop_pc "$installed"
    unmount_all
    # Each row's journal starts with its own boot. A row's root is an overlay
    # on the installed layer and the cache, or a copy of the installed root.
    if [ -n "$use_overlay" ]; then
        rm -rf "$installed/overlay-work" "$installed/root" "$installed/upper/var/log/journal/"*
        row_lower=$installed/upper:$cache
    else
        rm -rf "$installed/root/var/log/journal/"*
        row_lower=$installed/root
    fi
    current_row_dir=
    local roots="rows on overlays"
    [ -n "$use_overlay" ] || roots="no overlays here: each row copies the root"
    echo "PC installed ($roots): booted in $((boot_ms / 1000)).$(( boot_ms % 1000 / 100 )) s, apt install of ${orbin_deb##*/} and ${simulator_deb##*/}, $state; $(( ($(now_ms) - started) / 1000 )) s in all"
    case "$state" in
        "orbin-daemon enabled/active, orbin-guard enabled/active") ;;
        *) echo "run-booted-pc: the package left $state" >&2; exit 1 ;;
    esac
}

# ---- A row ------------------------------------------------------------------

row_failures=()
row_started=0
row_settings=()
simulator_fd=

# boot_pc [SESSION]: a fresh copy of the installed PC, booted, its greeter
# drawn; SESSION instead of xfce for the customer; row_settings are added
# to its orbin.ini.
boot_pc() {
    current_row_dir=$work/rows/$row
    mkdir -p "$current_row_dir/ctl"
    mount_root "$row_lower" "$current_row_dir" || return 1
    local root=$current_row_dir/root
    [ -z "${1:-}" ] || sed -i "s/^CUSTOMER=.*/CUSTOMER=customer $1/" "$root/etc/orbin/guard.conf"
    [ ${#row_settings[@]} -eq 0 ] || printf '%s\r\n' "${row_settings[@]}" >>"$root/etc/orbin/orbin.ini"
    mkfifo "$current_row_dir/ctl/simulator.in"
    : >"$current_row_dir/ctl/simulator.log"
    : >"$current_row_dir/events"
    boot_loop "$current_row_dir" &
    boot_loop_pid=$!
    # The host's end of the simulator's input, held open so that a line
    # written while the simulator restarts waits in the pipe.
    exec {simulator_fd}<>"$current_row_dir/ctl/simulator.in"
    if ! wait_booted 1; then
        fail "the PC boots"
        return 1
    fi
    note - booted
    check "the greeter is drawn" wait_state locked 30 && note - "greeter drawn"
    check "the daemon links to the server" wait_simulator "< NAME " 0 30
    return 0
}

# note WHAT [DETAIL]: an event of the row, in its event file and on the screen.
note() {
    local t
    t=$(now_ms)
    echo "$t $1" >>"$current_row_dir/events"
    printf '    %6.1f s  %s\n' "$(( t - row_started ))e-3" "$1 ${2:-}"
}

fail() {
    row_failures+=("$1")
    echo "    FAIL: $1"
}

# check DESCRIPTION COMMAND...: a check of the row; its failure fails the row.
check() {
    "${@:2}" && return 0
    fail "$1"
    return 1
}

# server COMMAND: a line to the simulator.
server() {
    # Noted first: the desktop may open the moment the line is written.
    note "$1"
    printf '%s\n' "$1" >&"$simulator_fd"
}

simulator_lines() { wc -l <"$current_row_dir/ctl/simulator.log"; }

# wait_simulator TEXT SINCE_LINE SECONDS: until the simulator logs TEXT after
# line SINCE_LINE.
wait_simulator() {
    local i
    for i in $(seq $(($3 * 10))); do
        tail -n +"$(($2 + 1))" "$current_row_dir/ctl/simulator.log" | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# The newest samples, one line per display: "MILLISECONDS :N STATE ...".
last_samples() {
    local file=$current_row_dir/ctl/samples.txt last
    [ -f "$file" ] || return 0
    last=$(tail -n 1 "$file" | cut -d' ' -f1)
    tail -n 20 "$file" | awk -v t="$last" '$1 == t'
}

# wait_state STATE SECONDS: until a sample taken from now on shows STATE on
# some display (open: the customer's session drawn on one).
wait_state() {
    local since i
    since=$(now_ms)
    for i in $(seq $(($2 * 20))); do
        last_samples | awk -v since="$since" -v state="$1" '$1 >= since && $3 == state { found = 1 } END { exit !found }' &&
            return 0
        sleep 0.05
    done
    return 1
}

# The customer's session, as logind lists it (the newest, if two).
customer_session() {
    in_pc sh -c 'for id in $(loginctl list-sessions --no-legend | awk "\$3 == \"customer\" { print \$1 }"); do
                     [ "$(loginctl show-session $id -p State --value)" != closing ] && echo $id
                 done | tail -n 1'
}

# wait_no_session SECONDS: until the customer has no session and no process.
wait_no_session() {
    local i
    for i in $(seq $(($1 * 10))); do
        [ -z "$(customer_session)" ] && ! in_pc pgrep -u customer >/dev/null && return 0
        sleep 0.1
    done
    in_pc pgrep -a -u customer | sed 's/^/    left: /'
    return 1
}

window_pid() { in_pc pgrep -u customer -x orbin-session | tail -n 1; }

# wait_window SECONDS [OLD]: until the session window runs, as another
# process than OLD.
wait_window() {
    local i pid
    for i in $(seq $(($1 * 10))); do
        pid=$(window_pid)
        [ -n "$pid" ] && [ "$pid" != "${2:-}" ] && return 0
        sleep 0.1
    done
    return 1
}

service_pid() { in_pc systemctl show -p MainPID --value "$1"; }

# said UNIT TEXT: the unit's journal of this boot holds TEXT. (grep reads it
# all: a journalctl cut off by an early grep -q fails the pipe.)
said() { in_pc journalctl -b -u "$1" -o cat | grep -F -- "$2" >/dev/null; }

# LOGIN: the customer's session opens with its session window, its desktop
# drawn.
login() {
    server LOGIN
    check "LOGIN opens a session of the customer" wait_session 10 &&
        check "the session window runs in it" wait_window 10 &&
        check "the customer's desktop is drawn" wait_state open 10 && note "desktop drawn"
}

wait_session() {
    local i
    for i in $(seq $(($1 * 10))); do
        [ -n "$(customer_session)" ] && return 0
        sleep 0.1
    done
    return 1
}

# LOGOUT: the greeter is back within 3 s and nothing of the customer runs.
logout() {
    server LOGOUT
    check "LOGOUT brings the greeter back within 3 s" wait_state locked 3 && note "greeter drawn"
    check "nothing of the customer runs 10 s after LOGOUT" wait_no_session 10
}

# The row's samples against its events (booted_pc_verdict; its rules in
# verdict.h, its tests in tst_booted_pc_verdict): outside paid time nothing
# but the greeter, the cover, a blank screen or no display; the greeter back
# within 3 s of each LOGOUT; LOGIN to the desktop and LOGOUT to the greeter
# timed. Prints its findings; status 1 on a fault.
analyse() {
    local file=$current_row_dir/ctl/samples.txt
    [ -f "$file" ] || { echo "    no samples"; return 1; }
    "$helpers/verdict" "$current_row_dir/events" "$file" "$row_started"
}

finish_row() {
    note END
    local dir=$current_row_dir kept=$logs/$row
    mkdir -p "$kept"
    in_pc journalctl -o short-precise --no-pager >"$kept/journal.txt" 2>&1
    in_pc cat /var/log/orbin/orbin.log >"$kept/orbin.log" 2>&1
    stop_pc
    unmount_all
    [ -n "$simulator_fd" ] && exec {simulator_fd}>&-
    simulator_fd=
    cp "$dir"/ctl/samples.txt "$dir/ctl/simulator.log" "$dir/events" "$dir/nspawn.log" "$kept/" 2>/dev/null
    [ -f "$dir/boots" ] && cp "$dir/boots" "$kept/"
    analyse || row_failures+=("a desktop where none may be, or the greeter late")
    rm -rf "$dir"
    current_row_dir=
}

# ---- The rows -----------------------------------------------------------------

# The greeter from boot; PAY, LOGIN, a message, the hooks as the customer,
# LOGOUT: the greeter back, nothing of the customer left.
row_baseline() {
    row_settings=("ONLOGIN=id -un >/tmp/orbin-onlogin" "ONLOGOUT=id -un >/tmp/orbin-onlogout"
                  "ONPAY=id -un >/tmp/orbin-onpay")
    boot_pc || return
    check "the greeter is Orbin's, not LightDM's own" until_true 1 in_pc pgrep -x orbin-greeter
    server PAY
    server ONPAY
    check "ONPAY runs as the customer, outside any session" \
        until_true 10 in_pc sh -c '[ "$(cat /tmp/orbin-onpay 2>/dev/null)" = customer ]'
    # The customer clicks Start on the greeter: the server hears the request.
    local mark
    mark=$(simulator_lines)
    note Start
    check "Start on the greeter asks the server for a session" until_true 10 click_start "$mark"
    login
    server ONLOGIN
    check "ONLOGIN runs as the customer" \
        until_true 10 in_pc sh -c '[ "$(cat /tmp/orbin-onlogin 2>/dev/null)" = customer ]'
    # xfwm4's compositor is on unless the customer's settings turn it off.
    check "the session is Xfce with its compositor on" until_true 10 in_pc sh -c '
        grep -qx use_compositing=true /usr/share/xfwm4/defaults && pgrep -u customer -x xfwm4 >/dev/null' &&
        check "and the customer's settings leave it on" \
            as_customer sh -c '! xfconf-query -c xfwm4 -p /general/use_compositing 2>/dev/null | grep -qx false'
    server 'MESSAGE Desk\r\nClosing in 10 minutes' 
    sleep 2
    check "the daemon runs as orbin, the greeter as lightdm" \
        in_pc sh -c '[ "$(ps -o user= -C orbin-daemon)" = orbin ]'
    check "Orbin's journal and greeter log of a healthy boot and session start report no fault" quiet_orbin
    server LOGOUT
    server ONLOGOUT
    check "LOGOUT brings the greeter back within 3 s" wait_state locked 3 && note "greeter drawn"
    check "nothing of the customer runs 10 s after LOGOUT" wait_no_session 10
    check "ONLOGOUT ran as the customer before the end" \
        in_pc sh -c '[ "$(cat /tmp/orbin-onlogout 2>/dev/null)" = customer ]'
    check "nor of the session's end (its display goes with it)" quiet_orbin
    sleep 3
}

# quiet_orbin: no line of Orbin's services (since boot) or of its greeter
# reports a fault; those that do are printed.
quiet_orbin() {
    local faults
    faults=$({ in_pc journalctl -b -o cat -u orbin-guard.service -u orbin-daemon.service
               in_pc sh -c 'cat /var/log/lightdm/*greeter*.log 2>/dev/null'; } |
             grep -i -E 'warn|error|cannot|could not|fail|not running|no such file|broke|^qt\.')
    [ -z "$faults" ] && return 0
    sed 's/^/      /' <<<"$faults" | head -n 20
    return 1
}

# click_start SINCE_LINE: a click on the greeter's Start (at 16,56 in the
# greeter's window, which covers the screen from its corner), heard by the
# server after line SINCE_LINE of its log.
click_start() {
    in_pc env DISPLAY=:0 XAUTHORITY=/run/lightdm/root/:0 xdotool mousemove 76 72 click 1 &&
        wait_simulator "< LOGINREQ" "$1" 1
}

until_true() { # until_true SECONDS COMMAND...
    local i
    for i in $(seq $(($1 * 10))); do
        "${@:2}" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# as_customer COMMAND...: as the customer, inside their session, on its display.
as_customer() {
    local display
    display=$(in_pc loginctl show-session "$(customer_session)" -p Display --value)
    in_pc timeout 20 /usr/local/lib/orbin-tests/in-session "${display:-:0}" "$@"
}

# KILL: the session stays, without a session window, until it ends; the
# daemon is released.
row_kill() {
    boot_pc || return
    login
    local session
    session=$(customer_session)
    server KILL
    check "the daemon says it is released" until_true 10 said orbin-guard "the daemon: released"
    check "the session window goes" until_true 5 sh -c '[ -z "$(window_pid)" ]'
    sleep 5
    check "the session stays" test "$(customer_session)" = "$session"
    check "no session window comes back" test -z "$(window_pid)"
}

# The customer kills the session window, again and again: it is back within
# a second each time, and nothing else changes.
row_window-killed() {
    boot_pc || return
    login
    local session old round
    session=$(customer_session)
    for round in 1 2 3; do
        old=$(window_pid)
        as_customer kill -KILL "$old"
        note "session window killed"
        check "the session window is back (round $round)" wait_window 3 "$old"
    done
    check "the session stays" test "$(customer_session)" = "$session"
    logout
}

# The greeter killed (as root: the customer has no way to it) while no session
# is paid: LightDM brings a greeter back, which shows the lock at once.
row_greeter-killed() {
    boot_pc || return
    in_pc pkill -KILL -x orbin-greeter
    note "greeter killed"
    check "the greeter is back within 3 s" wait_state locked 3 && note "greeter drawn"
    login
    logout
}

# The daemon killed while no session is paid: the service comes back, the
# link with it, and the greeter never gives way.
row_daemon-killed() {
    boot_pc || return
    local mark
    mark=$(simulator_lines)
    in_pc pkill -KILL -x orbin-daemon
    note "daemon killed"
    check "the daemon's link comes back" wait_simulator "< NAME " "$mark" 15
    sleep 3
    login
    logout
}

# LightDM restarted while no session is paid: the greeter comes back.
row_lightdm-restarted() {
    boot_pc || return
    in_pc systemctl restart lightdm
    note "LightDM restarted"
    check "the greeter is back within 3 s" wait_state locked 3 && note "greeter drawn"
    login
    logout
}

# REBOOT during a paid session: the PC restarts, the greeter comes back.
row_reboot() {
    boot_pc || return
    login
    local boots
    boots=$(boots_ended)
    server REBOOT
    # The session ends with the machine, which takes its time to come back:
    # paid time ends here, and the greeter is looked for after the boot.
    note REBOOTED
    check "the PC restarts" wait_booted $((boots + 2)) && note "booted again"
    check "the greeter is drawn after the restart" wait_state locked 30 && note "greeter drawn"
}

# The package upgraded during a paid session: the session stays, with its
# window, and the running daemon and guard are not restarted.
row_upgrade() {
    boot_pc || return
    login
    local session daemon guard
    session=$(customer_session)
    daemon=$(service_pid orbin-daemon)
    guard=$(service_pid orbin-guard)
    if ! in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/debs/upgrade/orbin_${upgrade_version}_amd64.deb" \
        >"$current_row_dir/upgrade.log" 2>&1; then
        sed 's/^/    apt: /' "$current_row_dir/upgrade.log"
        fail "apt upgrades the package"
    fi
    note upgraded
    sleep 5
    check "the session stays" test "$(customer_session)" = "$session"
    check "the daemon runs on" test "$(service_pid orbin-daemon)" = "$daemon"
    check "the guard runs on" test "$(service_pid orbin-guard)" = "$guard"
    check "the session window runs on" test -n "$(window_pid)"
    check "the owner's settings are kept" in_pc grep -q '^CUSTOMER=customer xfce' /etc/orbin/guard.conf
    logout
}

# The café's own repository (orbin-publish, run here as on the owner's
# machine; served inside the PC, which has no other network): the PC joined
# with the command orbin-publish prints takes each new version by itself
# when apt's daily jobs run as their timers would, with no question and its
# paid session kept; switched off while a version is published, it catches
# up after its next start.
row_repository() {
    local repository=$work/debs/repository publish=$source_dir/tools/publish/orbin-publish
    local second=${upgrade_version}+2 session
    rm -rf "$repository"
    "$publish" init "$repository" http://127.0.0.1:8080/ >"$work/publish.log" 2>&1 &&
        "$publish" add "$repository" "$orbin_deb" >>"$work/publish.log" 2>&1 ||
        { sed 's/^/    publish: /' "$work/publish.log"; fail "orbin-publish makes the repository"; return; }
    boot_pc || return
    # Debian's own sources cannot be reached from the rig's PC.
    in_pc sh -c 'rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*'
    serve_repository
    if ! in_pc env DEBIAN_FRONTEND=noninteractive sh -c "$("$publish" join "$repository")" \
        >"$current_row_dir/join.log" 2>&1; then
        sed 's/^/    join: /' "$current_row_dir/join.log"
        fail "the PC joins the repository with orbin-publish's command"
        return
    fi
    note joined
    check "apt's source is bound to the café's key" \
        in_pc grep -q '^Signed-By: /usr/share/keyrings/orbin-archive-keyring.gpg' /etc/apt/sources.list.d/orbin.sources

    login
    session=$(customer_session)
    "$publish" add "$repository" "$work/debs/upgrade/orbin_${upgrade_version}_amd64.deb" >/dev/null
    note "version published"
    check "apt's morning job installs the new version" nightly_upgrade "$upgrade_version"
    check "the paid session stays" test "$(customer_session)" = "$session"
    check "the session window runs on" test -n "$(window_pid)"
    logout

    # Off while the next version is published; on again the next morning.
    local boots
    boots=$(boots_ended)
    note "switched off"
    in_pc systemctl poweroff
    check "the PC switches off" until_true 60 boots_ended_above "$boots" || return
    republish "$repository" "$second"
    note "version published"
    boot_loop "$current_row_dir" &
    boot_loop_pid=$!
    check "the PC starts again" wait_booted $((boots + 2)) && note "booted again" || return
    check "the greeter is drawn" wait_state locked 30 && note "greeter drawn"
    serve_repository
    check "the PC that was off catches up" nightly_upgrade "$second"
    check "no version of the package is kept back" \
        test "$(in_pc dpkg-query -W -f '${db:Status-Abbrev}' orbin)" = "ii "
}

boots_ended_above() { [ "$(boots_ended)" -gt "$1" ]; }

# The PC's web server for the repository, the owner's machine's stand-in.
serve_repository() {
    in_pc systemd-run --quiet --unit=orbin-test-repository --property=Restart=no \
        python3 -m http.server --bind 127.0.0.1 --directory /debs/repository/public 8080 &&
        check "the repository is served" until_true 10 in_pc /usr/lib/apt/apt-helper download-file \
            http://127.0.0.1:8080/orbin-archive-keyring.deb /tmp/orbin-test-keyring.deb
}

# nightly_upgrade VERSION: apt's morning job, as its timer starts it a day
# after the last one (it runs at most once a day), installs VERSION.
nightly_upgrade() {
    in_pc sh -c 'touch -d "2 days ago" /var/lib/apt/periodic/* 2>/dev/null; true'
    in_pc systemctl start apt-daily-upgrade.service || {
        in_pc journalctl -b -o cat -u apt-daily.service -u apt-daily-upgrade.service | tail -n 20 | sed 's/^/      /'
        return 1
    }
    note "apt's morning job"
    [ "$(in_pc dpkg-query -W -f '${Version}' orbin)" = "$1" ] || {
        echo "      installed: $(in_pc dpkg-query -W -f '${Version}' orbin); the log of unattended-upgrades:"
        in_pc sh -c 'tail -n 20 /var/log/unattended-upgrades/unattended-upgrades.log' | sed 's/^/      /'
        return 1
    }
}

# republish REPOSITORY VERSION: the upgrade package again as VERSION.
republish() {
    local unpacked=$work/republish
    rm -rf "$unpacked"
    dpkg-deb -R "$work/debs/upgrade/orbin_${upgrade_version}_amd64.deb" "$unpacked"
    sed -i "s/^Version: .*/Version: $2/" "$unpacked/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$unpacked" "$work/orbin_$2_amd64.deb" >/dev/null &&
        "$source_dir/tools/publish/orbin-publish" add "$1" "$work/orbin_$2_amd64.deb" >/dev/null
    rm -rf "$unpacked"
}

# light-locker's lock in a paid session: the greeter that LightDM starts for
# it returns to the session at once, no password asked, the session stays.
row_screen-locker() {
    boot_pc || return
    login
    local session
    session=$(customer_session)
    check "light-locker runs in the session" until_true 10 in_pc pgrep -u customer -x light-locker
    check "light-locker takes the lock request" as_customer light-locker-command --lock
    note "light-locker's lock"
    check "a greeter takes the lock request" until_true 10 said lightdm "session opened for user lightdm"
    sleep 5
    check "the session stays" test "$(customer_session)" = "$session"
    check "no greeter but Orbin's" test -z "$(in_pc pgrep -f 'lightdm-gtk-greeter|/usr/sbin/lightdm-greeter')"
    # Without VTs LightDM cannot switch back to the session's display, so
    # nothing tells light-locker the session is active again and its window
    # stays over the desktop (LightDM, believing no display active, starts
    # greeters on and on meanwhile); on a PC that switch ends it. The rig
    # ends light-locker instead.
    in_pc pkill -u customer -x light-locker
    note "the rig ends light-locker"
    check "the desktop shows again" wait_state open 5
    logout
}

# Another session type: openbox, with its session window.
row_second-session-type() {
    boot_pc openbox || return
    login
    check "the session is openbox" until_true 5 in_pc pgrep -u customer -x openbox
    logout
}

# A Wayland session (Debian 13): labwc on its headless backend (no DRM
# here), from a session file of the rig's. The session window runs in it as
# an ordinary Wayland window; LOGOUT ends it as any other.
row_wayland-session() {
    if [ "$release" = bookworm ]; then
        echo "    skipped on Debian 12: the rig starts a Wayland session on Debian 13 only"
        return
    fi
    boot_pc labwc-headless || return
    server LOGIN
    check "LOGIN opens a session of the customer" wait_session 10
    # As logind has it, and the guard read it.
    check "it is a Wayland session" until_true 10 said orbin-guard "it is a Wayland session"
    check "the session window runs in it" wait_window 40
    check "the session window talks Wayland" in_pc sh -c \
        'tr "\0" "\n" </proc/$(pgrep -u customer -x orbin-session | tail -n 1)/environ | grep -q "^WAYLAND_DISPLAY="'
    server LOGOUT
    check "nothing of the customer runs 10 s after LOGOUT" wait_no_session 10
    check "the greeter is back" wait_state locked 5 && note "greeter drawn"
}

# ssh_as USER: a command over SSH to this PC, with root's key.
ssh_as() {
    in_pc timeout 20 ssh -i /root/.ssh/id_ed25519 -o BatchMode=yes -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$1@127.0.0.1" true </dev/null
}
not() { ! "$@"; }

# Root's SSH key, which root's account takes.
ssh_keys() {
    in_pc sh -c 'set -e
        mkdir -p -m 700 /root/.ssh
        ssh-keygen -q -t ed25519 -N "" -f /root/.ssh/id_ed25519
        cp /root/.ssh/id_ed25519.pub /root/.ssh/authorized_keys
        systemctl start ssh'
}

# said_by IDENTIFIER TEXT: the journal of this boot holds TEXT from IDENTIFIER.
said_by() { in_pc journalctl -b -t "$1" -o cat | grep -F -- "$2" >/dev/null; }

# The customer does their worst for the next one, with RENEW_DESKTOP set:
# traces in the home and the temporary folders, System V objects, a message
# queue, a lock file, entries in the X and ICE sockets' folders, a key in
# their keyring, an SSH key of their own, a process the session's end does
# not reach, a process outside any session logind knows, mounts stacked on
# the home (root's tmpfs mounts stand in for FUSE ones: the container has
# no /dev/fuse). Nothing of it reaches the next session; the account never
# comes in over SSH, root does.
row_next-customer() {
    boot_pc || return
    in_pc sh -c 'set -e
        cd /home/customer
        printf "<h1>Welcome</h1>\n" >start-page.html
        chown customer:customer start-page.html
        /usr/lib/orbin/orbin-guard --save-desktop customer >/dev/null
        echo RENEW_DESKTOP=customer >>/etc/orbin/guard.conf
        systemctl restart orbin-guard'
    ssh_keys
    note "the owner saved the template"
    login
    local key ipc queue keyring
    key=$(in_pc cat /root/.ssh/id_ed25519.pub)
    check "the customer leaves traces" as_customer sh -c 'set -e
        echo password >~/secret.txt; echo temporary >/tmp/customer-file
        mkdir -p -m 700 ~/.ssh; echo "$1" >~/.ssh/authorized_keys
        touch /run/lock/orbin-test-lock /tmp/.X11-unix/orbin-test
        mkdir -p /tmp/.ICE-unix/orbin-test/deeper; echo secret >/tmp/.ICE-unix/orbin-test/deeper/file
        setsid -f sh -c "trap \"\" TERM HUP; exec sleep 99999" </dev/null >/dev/null 2>&1' sh "$key"
    # "Shared memory id: N", "Semaphore id: N", "Message queue id: N": as
    # ipcs takes them, "-m:N -s:N -q:N".
    ipc=$(as_customer sh -c 'ipcmk -M 4096; ipcmk -S 1; ipcmk -Q' |
          awk '/^Shared/ { t = "-m" } /^Semaphore/ { t = "-s" } /^Message/ { t = "-q" } { print t ":" $NF }' | tr '\n' ' ')
    check "and System V objects" test "$(wc -w <<<"$ipc")" = 3
    queue=no
    as_customer sh -c 'mountpoint -q /dev/mqueue && touch /dev/mqueue/orbin-test-queue' && queue=yes
    # A key, where the container lets the customer's programs have one (its
    # system call filter, which the rig's own entry does not go through,
    # may refuse keyrings to everything in it).
    keyring=no
    in_pc systemd-run --quiet --wait --pipe --uid=customer keyctl add user orbin-test secret @u >/dev/null 2>&1 &&
        keyring=yes
    echo "    a message queue planted: $queue; a key in the keyring: $keyring (none where the container has none)"
    check "root logs in over SSH" ssh_as root
    check "the customer account does not, with the key it planted" not ssh_as customer
    check "the refusal names the service" until_true 5 said_by orbin-renew-desktop "refused through sshd"
    in_pc systemd-run --quiet --uid=customer --unit=orbin-test-stray sleep 99998
    check "a process of the customer outside any session is ended" \
        until_true 5 in_pc sh -c '! pgrep -u customer -f "sleep 99998"'
    check "and the guard says so" said orbin-guard "outside any session logind knows"
    in_pc sh -c 'for i in $(seq 17); do mount -t tmpfs orbin-test-stack /home/customer; done'
    server LOGOUT
    check "the customer account does not come in over SSH around LOGOUT" not ssh_as customer
    check "LOGOUT brings the greeter back within 3 s" wait_state locked 3 && note "greeter drawn"
    check "nothing of the customer runs 10 s after LOGOUT" wait_no_session 10
    check "nor right after it" not ssh_as customer
    login
    check "the home is the template again, and nothing of the customer is left" in_pc sh -c '
        cmp -s /var/lib/orbin/desktop/customer/start-page.html /home/customer/start-page.html &&
        [ ! -e /home/customer/secret.txt ] && [ ! -e /home/customer/.ssh ] && [ ! -e /tmp/customer-file ] &&
        ! pgrep -u customer -f "sleep 99999" >/dev/null'
    check "one mount on the home: the renewed one" \
        test "$(in_pc grep -c ' /home/customer ' /proc/self/mountinfo)" = 1
    check "no lock file, nothing in the sockets' folders" in_pc sh -c '
        [ ! -e /run/lock/orbin-test-lock ] && [ ! -e /tmp/.X11-unix/orbin-test ] && [ ! -e /tmp/.ICE-unix/orbin-test ]'
    local object
    for object in $ipc; do
        # ipcs says so, and exits 0 all the same.
        check "the System V object $object is gone" in_pc sh -c "ipcs ${object%%:*} -i ${object#*:} 2>&1 | grep -q 'not found'"
        check "as the next customer sees it" \
            as_customer sh -c "ipcs ${object%%:*} -i ${object#*:} 2>&1 | grep -q 'not found'"
    done
    check "the files are gone as the next customer sees it" as_customer sh -c '
        [ ! -e /run/lock/orbin-test-lock ] && [ ! -e /tmp/.X11-unix/orbin-test ] && [ ! -e /tmp/.ICE-unix/orbin-test ]'
    [ "$queue" = no ] || check "the message queue is gone" in_pc test ! -e /dev/mqueue/orbin-test-queue
    [ "$keyring" = no ] || check "the key is gone" not in_pc systemd-run --quiet --wait --pipe --uid=customer \
        keyctl search @u user orbin-test
    logout
}

# A clean start that cannot be had refuses the session: no template saved
# for a renewed desktop, then a process of the account that the account
# cannot end (root's, acting as the account). The greeter says the PC is out
# of order and no desktop shows; once the cause is gone, the next try opens
# the session.
row_clean-start-refused() {
    boot_pc || return
    in_pc sh -c 'echo RENEW_DESKTOP=customer >>/etc/orbin/guard.conf'
    server LOGIN
    check "the session is refused" until_true 15 said_by orbin-renew-desktop "its desktop could not be renewed"
    check "the greeter says the PC is out of order" until_true 10 in_pc sh -c 'grep -q "out of order" /var/log/lightdm/*greeter*.log'
    sleep 2
    check "no session of the customer opens" test -z "$(customer_session)"
    check "no desktop shows" not wait_state open 1
    in_pc /usr/lib/orbin/orbin-guard --save-desktop customer >/dev/null
    note "the owner saved the template"
    check "the next try opens the session" wait_session 20 && check "its desktop is drawn" wait_state open 20 &&
        note "desktop drawn"
    check "the PC is in order again" in_pc test ! -e /run/orbin-session-refused
    logout
    # In the account's own slice, where the guard leaves it be; root's
    # acting as the account (its effective user alone, and no exec after,
    # which would make the saved user the account too), so the account's
    # kill cannot reach it.
    # (systemd-run's $$ is a $ of the command's.)
    in_pc systemd-run --quiet --unit=orbin-test-stuck --slice="user-$(in_pc id -u customer).slice" \
        perl -e '$$> = getpwnam("customer"); sleep 99997'
    note "a process the account cannot end"
    server LOGIN
    check "the session is refused" until_true 20 said_by orbin-renew-desktop "still running"
    check "no session of the customer opens" test -z "$(customer_session)"
    in_pc systemctl stop orbin-test-stuck
    note "the process ended by root"
    check "the next try opens the session" wait_session 30 && check "its desktop is drawn" wait_state open 20 &&
        note "desktop drawn"
    logout
}

apt_quietly() { in_pc env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >/dev/null 2>&1; }

# The package removed and purged on a PC whose session stack the owner
# changed by hand, which pam-auth-update then leaves as it is: the removal is
# refused, with the fix, while a PAM line names Orbin's program; root logs in
# over SSH all along.
row_package-removal() {
    boot_pc || return
    ssh_keys
    # The owner rewrote the file by hand, so that pam-auth-update no longer
    # finds its block there.
    in_pc sed -i 's/^# here are the per-package modules.*/# the owner rewrote this/' /etc/pam.d/common-session
    check "root logs in over SSH" ssh_as root
    local out=$current_row_dir/apt.log
    if in_pc env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q orbin >"$out" 2>&1; then
        fail "the removal is refused while a PAM line names the program"
    fi
    check "the refusal says what to do" grep -q "Delete those lines" "$out"
    check "root logs in over SSH after the refused removal" ssh_as root
    in_pc sed -i '\|/usr/lib/orbin/orbin-renew-desktop|d' /etc/pam.d/common-session /etc/pam.d/common-account
    note "the owner deleted the lines"
    check "then the removal goes through" apt_quietly remove orbin
    check "root logs in over SSH after the removal" ssh_as root
    check "and the purge" apt_quietly purge orbin
    check "root logs in over SSH after the purge" ssh_as root
    check "no PAM file names the program" not in_pc grep -rq orbin-renew-desktop /etc/pam.d
}

# Many customers: LOGIN and LOGOUT again and again; the daemon, the guard and
# LightDM grow neither in descriptors nor in memory, and nothing is left.
row_cycles() {
    boot_pc || return
    login
    logout
    local before after round
    measure() {
        local unit pid
        for unit in orbin-daemon orbin-guard lightdm; do
            pid=$(service_pid $unit)
            printf '%s fds=%s rss=%s ' "$unit" "$(in_pc sh -c "ls /proc/$pid/fd | wc -l")" \
                "$(in_pc awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")"
        done
        printf 'processes=%s\n' "$(in_pc sh -c 'ls -d /proc/[0-9]* | wc -l')"
    }
    before=$(measure)
    for round in $(seq "$cycles"); do
        server LOGIN
        wait_window 15 || { fail "LOGIN $round: no session window"; break; }
        server LOGOUT
        wait_state locked 3 || { fail "LOGOUT $round: the greeter is not back within 3 s"; break; }
        wait_no_session 10 || { fail "LOGOUT $round: the customer's processes stay"; break; }
    done
    sleep 3
    after=$(measure)
    echo "    before: $before"
    echo "    after:  $after"
    check "no descriptor, memory or process growth after $cycles cycles" awk -v b="$before" -v a="$after" 'BEGIN {
        nb = split(b, x, /[ =]/); split(a, y, /[ =]/)
        for (i = 1; i <= nb; i++) {
            if (x[i] == "fds" && y[i + 1] > x[i + 1] + 2) exit 1
            if (x[i] == "rss" && y[i + 1] > x[i + 1] * 1.3 + 2048) exit 1
            if (x[i] == "processes" && y[i + 1] > x[i + 1] + 10) exit 1
        }
    }'
}

# ---- Main ---------------------------------------------------------------------

prepare_helpers
build_cache
install_packages
rm -rf "$logs"
mkdir -p "$logs"

passed=()
failed=()
for row in "${rows[@]}"; do
    echo
    echo "row $row"
    row_failures=()
    row_settings=()
    row_started=$(now_ms)
    "row_$row"
    [ -n "$current_row_dir" ] && finish_row
    seconds=$(( ($(now_ms) - row_started) / 1000 ))
    if [ ${#row_failures[@]} -eq 0 ]; then
        echo "  PASS $row (${seconds} s)"
        passed+=("$row")
    else
        echo "  FAIL $row (${seconds} s): $(printf '%s; ' "${row_failures[@]}")"
        failed+=("$row")
    fi
done

echo
echo "booted PC: ${#passed[@]} passed${passed[*]:+ (${passed[*]})}, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}; $(( ($(now_ms) - run_started) / 1000 )) s; logs in $logs"
[ ${#failed[@]} -eq 0 ]
