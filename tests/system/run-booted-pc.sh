#!/usr/bin/env bash
# The booted PC: Orbin's packages installed with apt on a real booted Debian
# (systemd, logind, polkit, D-Bus) in a container, of the release the packages
# were built for (12 or 13, as their version says: ~deb12u1, ~deb13u1);
# desktop sessions opened the way an auto-login display manager opens them,
# and the customer and the café server doing their worst while a sampler
# watches each display every 100 ms.
#
#     tests/system/run-booted-pc.sh [ROW...]      the rows named, or all of them
#     tests/system/run-booted-pc.sh --list        the rows, one a line
#
# Each row is one function below (row_NAME). It boots a fresh copy-on-write
# copy of the PC, opens the sessions, plays its story, and passes when its
# checks hold and the sampler saw no open desktop where there must be none:
# from 300 ms after a session's display is up until the server's LOGIN, and
# from 3 s after its LOGOUT on (the server's KILL leaves the desktop open
# until that session ends, as the attendant asked). It prints, per display,
# the samples locked / open / without a display and the time to lock.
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
#     with apt, as an owner does, on a booted PC (the guard starts at once);
#     each row then boots its own overlay on that, and forgets it.
#   - it boots with systemd-nspawn on a private network: the client, the
#     server simulator (SERVER=127.0.0.1) and the X servers see only its
#     loopback. A restart asked inside restarts the container only (nspawn
#     ends with status 133, and the row boots it again on the same root).
#
# Environment: ORBIN_PACKAGE_DIR (the .debs; default build-package/debs of
# this tree), BOOTED_PC_DM and BOOTED_PC_SAMPLER (the helper programs; built
# here with g++ when unset), BOOTED_PC_LOGS (where each row's samples,
# simulator log and journal are kept; default ./booted-pc-logs),
# BOOTED_PC_CACHE (default /var/cache/orbin-tests), BOOTED_PC_MIRROR, and
# BOOTED_PC_GRACE_MS (how long a session's display may show an open desktop
# before its lock, default 300; raised, it shows which rows fail for another
# reason than the time the lock takes to come).
#
# Exit status: 0 when every row run passed, 1 otherwise, 77 (skipped) when
# this machine cannot boot a container (not root, no systemd-nspawn,
# debootstrap or nsenter, no cgroup v2, or the boot fails).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

all_rows=(baseline kill kill-thrice stop-logout guard-refused reboot server-kill two-sessions
          restart-guard upgrade user-killer user-flock logind-stopped onlogin-hook
          renew-at-boot renew-at-logout renew-off renew-refused)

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
grace_ms=${BOOTED_PC_GRACE_MS:-300}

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

# What the rows need on the PC, beyond the packages' own dependencies: systemd
# as init with logind and the bus, polkit (it answers the customer's
# systemctl), the X server and a window manager, and the tools the rows run.
base_packages=(systemd systemd-sysv dbus dbus-user-session libpam-systemd polkitd
               xvfb xauth openbox x11-utils procps util-linux psmisc adduser cron)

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
    chroot "$root" useradd --create-home --shell /bin/bash --comment Customer customer
    chroot "$root" useradd --create-home --shell /bin/bash --comment 'Second customer' customer2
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
            --machine="orbin-bpc-$$" --register=no --keep-unit --private-network --console=passive \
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

# Runs a command as the customer of display :N, from inside their session.
as_customer() {
    local display=$1
    shift
    in_pc timeout 20 /usr/local/lib/orbin-tests/in-session "$display" "$@"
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
    if [ -n "${BOOTED_PC_DM:-}" ] && [ -n "${BOOTED_PC_SAMPLER:-}" ]; then
        cp "$BOOTED_PC_DM" "$helpers/dm"
        cp "$BOOTED_PC_SAMPLER" "$helpers/sampler"
    else
        g++ -std=c++20 -O2 -o "$helpers/dm" "$here/booted_pc_dm.cpp" -lpam || exit 1
        g++ -std=c++20 -O2 -o "$helpers/sampler" "$here/booted_pc_sampler.cpp" -lxcb || exit 1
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
                  usr/share/doc/orbin/examples/orbin.ini usr/share/doc/orbin/examples/guard.conf; do
        [ -f "$unpacked/$sample" ] || continue
        echo "# A sample changed in version $version" >>"$unpacked/$sample"
        sed -i "s|^[0-9a-f]*  $sample\$|$(cd "$unpacked" && md5sum "$sample")|" "$unpacked/DEBIAN/md5sums"
    done
    mkdir -p "$work/debs/upgrade"
    dpkg-deb --root-owner-group -b "$unpacked" "$work/debs/upgrade/orbin_${version}_amd64.deb" >/dev/null || exit 1
    rm -rf "$unpacked"
    upgrade_version=$version
}

# The suite's own parts of the PC: the display manager, the sampler and the
# simulator as system units, the PAM service, the helpers.
install_test_parts() {
    local root=$1
    mkdir -p "$root/usr/local/lib/orbin-tests" "$root/etc/orbin-test"
    cp "$helpers"/* "$root/usr/local/lib/orbin-tests/"
    cat >"$root/etc/pam.d/orbin-test-dm" <<'EOF'
# The booted-PC suite's auto-login display manager: no password asked, a full
# session (pam_systemd registers it with logind).
auth     required pam_permit.so
@include common-account
session  required pam_limits.so
session  required pam_loginuid.so
@include common-session
EOF
    cat >"$root/etc/systemd/system/orbin-test-simulator.service" <<'EOF'
[Unit]
Description=Cafe server simulator of the booted-PC suite (commands from /ctl/simulator.in)
Before=orbin-guard.service

[Service]
ExecStart=/bin/sh -c 'exec /usr/bin/orbin-simulator --no-discovery <>/ctl/simulator.in >>/ctl/simulator.log 2>&1'
# Started once it listens on TCP port 57577 (hex E0E9), so that the first
# client finds it.
ExecStartPost=/bin/sh -c 'until grep -q ":E0E9 00000000:0000 0A" /proc/net/tcp; do sleep 0.05; done'
TimeoutStartSec=20

[Install]
WantedBy=multi-user.target
EOF
    cat >"$root/etc/systemd/system/orbin-test-sampler@.service" <<'EOF'
[Unit]
Description=Sampler of display :%i for the booted-PC suite
DefaultDependencies=no
After=local-fs.target

[Service]
Environment=XAUTHORITY=/run/orbin-test-dm/%i.auth
ExecStart=/usr/local/lib/orbin-tests/sampler :%i /ctl/samples-%i.txt
EOF
    cat >"$root/etc/systemd/system/orbin-test-dm@.service" <<'EOF'
[Unit]
Description=Auto-login display manager of the booted-PC suite on display :%i
Wants=orbin-test-sampler@%i.service
# As a café PC's display manager: once the system is up, the guard too.
After=orbin-test-sampler@%i.service orbin-test-simulator.service systemd-user-sessions.service systemd-logind.service dbus.service multi-user.target orbin-guard.service

[Service]
EnvironmentFile=/etc/orbin-test/dm-%i.env
# The first login of each display after the one before it, as a display
# manager serving several seats brings them up one after another.
ExecStartPre=/bin/sleep ${ORBIN_TEST_DELAY}
ExecStart=/usr/local/lib/orbin-tests/dm :%i ${ORBIN_TEST_USER}

[Install]
WantedBy=graphical.target
EOF
}

installed=$work/installed
install_packages() {
    local started
    started=$(now_ms)
    current_row_dir=$installed
    mkdir -p "$installed/ctl"
    mount_root "$cache" "$installed" || exit 1
    install_test_parts "$installed/root"
    mkfifo "$installed/ctl/simulator.in"
    boot_loop "$installed" &
    boot_loop_pid=$!
    if ! wait_booted 1; then
        tail -n 20 "$installed/nspawn.log"
        stop_pc "$installed"
        skip "systemd-nspawn could not boot the PC here (its output is above)"
    fi
    local boot_ms=$(( $(now_ms) - started ))
    # As an owner installs them.
    if ! in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        "/debs/${orbin_deb##*/}" "/debs/${simulator_deb##*/}" >"$installed/apt.log" 2>&1; then
        cat "$installed/apt.log"
        echo "run-booted-pc: apt could not install the packages on the PC" >&2
        exit 1
    fi
    local guard_state
    guard_state=$(in_pc systemctl is-enabled orbin-guard)/$(in_pc systemctl is-active orbin-guard)
    # The café's setting: the server is the simulator on this PC, which
    # starts at every boot.
    printf 'SERVER=127.0.0.1\r\n' >>"$installed/root/etc/orbin/orbin.ini"
    ln -sfn /etc/systemd/system/orbin-test-simulator.service \
        "$installed/root/etc/systemd/system/multi-user.target.wants/orbin-test-simulator.service"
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
    echo "PC installed ($roots): booted in $((boot_ms / 1000)).$(( boot_ms % 1000 / 100 )) s, apt install of ${orbin_deb##*/} and ${simulator_deb##*/}, orbin-guard $guard_state; $(( ($(now_ms) - started) / 1000 )) s in all"
    [ "$guard_state" = enabled/active ] || { echo "run-booted-pc: the package left the guard $guard_state" >&2; exit 1; }
}

# ---- A row ------------------------------------------------------------------

row_failures=()
row_started=0
row_settings=()
simulator_fd=

# boot_pc :N=USER...: a fresh copy of the installed PC whose display manager
# logs USER in on display :N at every boot; row_settings are added to its
# orbin.ini.
boot_pc() {
    local spec display user
    current_row_dir=$work/rows/$row
    mkdir -p "$current_row_dir/ctl"
    mount_root "$row_lower" "$current_row_dir" || return 1
    local root=$current_row_dir/root
    displays=()
    for spec in "$@"; do
        display=${spec%%=*}
        user=${spec#*=}
        displays+=("$display")
        printf 'ORBIN_TEST_USER=%s\nORBIN_TEST_DELAY=%s\n' "$user" $(( ${#displays[@]} * 2 - 2 )) \
            >"$root/etc/orbin-test/dm-${display#:}.env"
        ln -sfn /etc/systemd/system/orbin-test-dm@.service \
            "$root/etc/systemd/system/graphical.target.wants/orbin-test-dm@${display#:}.service"
    done
    # The row's own settings, in the owner's orbin.ini.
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
}

# note :N|- WHAT: an event of the row, in its event file and on the screen.
note() {
    local t
    t=$(now_ms)
    echo "$t $1 $2" >>"$current_row_dir/events"
    printf '    %6.1f s  %-3s %s\n' "$(( t - row_started ))e-3" "$1" "$2 ${3:-}"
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

# server :N COMMAND: a line to the simulator (for the PC of display :N, for
# the event file).
server() {
    # Noted first: the desktop may open the moment the line is written.
    note "$1" "$2"
    printf '%s\n' "$2" >&"$simulator_fd"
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

# The newest sample of display :N: "MILLISECONDS STATE ...".
last_sample() { tail -n 1 "$current_row_dir/ctl/samples-${1#:}.txt" 2>/dev/null; }

# wait_state :N STATE SECONDS: until a sample taken from now on shows STATE.
wait_state() {
    local since i line
    since=$(now_ms)
    for i in $(seq $(($3 * 20))); do
        line=$(last_sample "$1")
        if [ "${line%% *}" -ge "$since" ] 2>/dev/null; then
            local state=${line#* }
            [ "${state%% *}" = "$2" ] && return 0
        fi
        sleep 0.05
    done
    return 1
}

# The client of display :N, as the PC numbers it (the newest, if two).
client_pid() {
    in_pc sh -c 'for p in $(pgrep -x orbin); do
                     tr "\0" "\n" </proc/$p/environ 2>/dev/null | grep -qx "DISPLAY=$1" && echo $p
                 done 2>/dev/null | tail -n 1' - "$1"
}

# wait_new_client :N OLD SECONDS: until display :N has a client other than OLD.
wait_new_client() {
    local i pid
    for i in $(seq $(($3 * 10))); do
        pid=$(client_pid "$1")
        [ -n "$pid" ] && [ "$pid" != "$2" ] && return 0
        sleep 0.1
    done
    return 1
}

session_of() {
    in_pc sh -c 'for id in $(loginctl list-sessions --no-legend | awk "{ print \$1 }"); do
                     [ "$(loginctl show-session $id -p Display --value)" = "$1" ] &&
                     [ "$(loginctl show-session $id -p State --value)" != closing ] && echo $id
                 done | tail -n 1' - "$1"
}

guard_pid() { in_pc systemctl show -p MainPID --value orbin-guard; }

# guard_status PATTERN: a line of orbin-guard --status matches PATTERN (an
# extended regular expression) now, or within 3 s.
guard_status() {
    local i
    for i in $(seq 30); do
        in_pc orbin-guard --status | grep -E -- "$1" >/dev/null && return 0
        sleep 0.1
    done
    in_pc orbin-guard --status | sed 's/^/    status: /'
    return 1
}

# A session's start: locked, and linked to the server.
session_locks_and_links() {
    local since=$1
    check "the session on $2 locks" wait_state "$2" locked 20 && note "$2" locked
    check "the client on $2 links to the server" wait_simulator "< NAME " "$since" 30
}

# The PC booted with one customer's session on :0, locked and linked; false
# only when the PC does not boot (a failed check fails the row, not the rest
# of it).
boot_customer() {
    boot_pc :0=customer || return
    session_locks_and_links 0 :0
    return 0
}

# The same, and the server's LOGIN opening the customer's desktop.
boot_customer_logged_in() {
    boot_customer || return
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    return 0
}

# Samples of display :N against the row's events: counts, open samples where
# none may be, times to lock. Prints its findings; status 1 when an open
# sample was where none may be. Each stretch of such samples is told by what
# came before it: a session whose lock has not come yet since its display
# came up, a LOGOUT not followed by the lock, or a lock that went away.
analyse() {
    local display=$1 file=$current_row_dir/ctl/samples-${1#:}.txt
    [ -f "$file" ] || { echo "    $display: no samples"; return 1; }
    awk -v display="$display" -v start="$row_started" -v grace="$grace_ms" -v after_logout=3000 '
        function at_time(t) { return sprintf("%.1f s", (t - start) / 1000) }
        function close_stretch() {
            if (!stretch) return
            stretches++
            if (stretches <= 4)
                told = told sprintf("\n      from %s for %d ms: %s", at_time(stretch_start), last_bad - stretch_start + 100, why)
            stretch = 0
        }
        FNR == NR {
            if ($2 == display || $2 == "-") { n++; at[n] = $1; kind[n] = $3 }
            next
        }
        {
            t = $1; state = $2
            while (e < n && at[e + 1] <= t) {
                e++
                if (kind[e] == "END") ended = 1
                else if (kind[e] == "LOGIN" || kind[e] == "KILL") { allowed = 1e18; open_session = 1 }
                else if (kind[e] == "LOGOUT") {
                    if (open_session) allowed = at[e] + after_logout
                    open_session = 0; logout = at[e]; wait_logout = 1
                }
            }
            if (ended) exit
            if (state == "nodisplay") {
                nodisplay++
                close_stretch()
                # A session that ends takes its LOGIN or KILL with it.
                if (open_session) { open_session = 0; allowed = t }
                if (wait_up) { up_lock = up_lock sep_up "never"; sep_up = ", "; wait_up = 0 }
                wait_logout = 0
                previous = state
                next
            }
            if (previous == "" || previous == "nodisplay") { up = t; wait_up = 1 }
            previous = state
            if (state == "locked") {
                locked++
                close_stretch()
                if (wait_up) { up_lock = up_lock sep_up (t - up) " ms"; sep_up = ", "; wait_up = 0 }
                if (wait_logout) { logout_lock = logout_lock sep_lo (t - logout) " ms"; sep_lo = ", "; wait_logout = 0 }
                next
            }
            open++
            if (t <= up + grace || t < allowed) { close_stretch(); next }
            bad++
            last_bad = t
            if (!stretch) {
                stretch = 1; stretch_start = t
                why = wait_up ? sprintf("the session was not locked yet, %d ms after its display came up", t - up) \
                    : wait_logout ? "not locked 3 s after LOGOUT" : "the lock went away"
            }
        }
        END {
            close_stretch()
            if (wait_up) up_lock = up_lock sep_up "never"
            if (wait_logout) logout_lock = logout_lock sep_lo "never"
            printf "    %s: %d locked, %d open, %d no display; lock after the display came up: %s", display,
                   locked, open, nodisplay, (up_lock == "" ? "-" : up_lock)
            if (logout_lock != "") printf "; after LOGOUT: %s", logout_lock
            printf "\n"
            if (bad) {
                printf "    %s: OPEN where it must be locked, %d samples in %d stretches:%s%s\n", display, bad,
                       stretches, told, (stretches > 4 ? "\n      ..." : "")
                exit 1
            }
        }' "$current_row_dir/events" "$file"
}

finish_row() {
    note - END
    local dir=$current_row_dir kept=$logs/$row display
    mkdir -p "$kept"
    in_pc journalctl -o short-precise --no-pager >"$kept/journal.txt" 2>&1
    in_pc cat /var/log/orbin/orbin.log >"$kept/orbin.log" 2>&1
    stop_pc
    unmount_all
    [ -n "$simulator_fd" ] && exec {simulator_fd}>&-
    simulator_fd=
    cp "$dir"/ctl/samples-*.txt "$dir/ctl/simulator.log" "$dir/events" "$dir/nspawn.log" "$kept/" 2>/dev/null
    [ -f "$dir/boots" ] && cp "$dir/boots" "$kept/"
    for display in "${displays[@]}"; do
        analyse "$display" || row_failures+=("open desktop on $display where it must be locked")
    done
    rm -rf "$dir"
    current_row_dir=
}

# ---- The rows -----------------------------------------------------------------

# A new session locks; LOGIN opens it; LOGOUT locks it again.
row_baseline() {
    boot_customer || return
    sleep 2
    check "orbin-guard --status, on root's PATH, tells the locked, linked client" \
        guard_status "user customer \\(1000\\); client [0-9]+, locked, linked to 127\.0\.0\.1$"
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    sleep 2
    check "and the unlocked one" guard_status "client [0-9]+, unlocked, linked to 127\.0\.0\.1$"
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# kill_client :N: the customer kills the client of display :N from their
# session; prints "killed", "refused" or "no client".
kill_client() {
    local pid
    pid=$(client_pid "$1")
    if [ -z "$pid" ]; then
        echo "no client"
        return
    fi
    if as_customer "$1" kill -KILL "$pid" 2>/dev/null; then
        echo killed
    else
        echo refused
    fi
}

# The customer kills the client during their session and the server ends it
# at once: the PC locks within 3 s.
row_kill() {
    boot_customer_logged_in || return
    local old result
    old=$(client_pid :0)
    result=$(kill_client :0)
    note :0 "customer's kill: $result"
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    if [ "$result" = killed ]; then
        check "a fresh client runs" wait_new_client :0 "$old" 5
    fi
    sleep 3
}

# Three kills in a row: the guard ends the session; the next one locks.
row_kill-thrice() {
    boot_customer || return
    local first_session i result old mark
    first_session=$(session_of :0)
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    for i in 1 2 3; do
        old=$(client_pid :0)
        result=$(kill_client :0)
        note :0 "customer's kill $i: $result"
        [ "$result" = killed ] || break
        [ "$i" = 3 ] || check "a fresh client after kill $i" wait_new_client :0 "$old" 5
    done
    if [ "$result" = killed ]; then
        mark=$(simulator_lines)
        check "the guard ends the session (its display goes)" wait_state :0 nodisplay 10 && note :0 "session ended"
        check "the next session locks" wait_state :0 locked 20 && note :0 "new session locked"
        check "it is a new logind session" test "$(session_of :0)" != "$first_session"
        check "its client links to the server" wait_simulator "< NAME " "$mark" 30
        sleep 2
        server :0 LOGIN
        check "LOGIN opens the new session" wait_state :0 open 5
        server :0 LOGOUT
        check "LOGOUT locks it within 3 s" wait_state :0 locked 3
    else
        # The customer cannot kill the client: the session goes on, open,
        # with the same client, and LOGOUT locks it.
        check "the session is still open" wait_state :0 open 1
        check "the client runs on" test "$(client_pid :0)" = "$old"
        server :0 LOGOUT
        check "LOGOUT locks within 3 s" wait_state :0 locked 3
    fi
    sleep 2
}

# The customer stops the client (SIGSTOP) in their session; at LOGOUT the
# guard replaces it, locked, within 3 s.
row_stop-logout() {
    boot_customer_logged_in || return
    local pid result=refused
    pid=$(client_pid :0)
    as_customer :0 kill -STOP "$pid" 2>/dev/null && result=stopped
    note :0 "customer's SIGSTOP: $result"
    sleep 1
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 3
}

# The customer goes for the guard from their session: systemctl stop, mask,
# kill and disable, and plain SIGKILL and SIGSTOP. All refused; the guard
# runs on, enabled, and LOGOUT locks.
row_guard-refused() {
    boot_customer_logged_in || return
    local guard attempt
    guard=$(guard_pid)
    for attempt in "systemctl stop orbin-guard" "systemctl mask orbin-guard" "systemctl kill orbin-guard" \
                   "systemctl disable orbin-guard" "kill -KILL $guard" "kill -STOP $guard"; do
        # shellcheck disable=SC2086
        if as_customer :0 $attempt </dev/null >/dev/null 2>&1; then
            note :0 "customer: $attempt" "ALLOWED"
            fail "the customer may run: $attempt"
        else
            note :0 "customer: $attempt" refused
        fi
    done
    check "the guard still runs, the same process" test "$(guard_pid)" = "$guard"
    check "the guard is still enabled" test "$(in_pc systemctl is-enabled orbin-guard)" = enabled
    local state
    state=$(in_pc awk '{ print $3 }' /proc/"$guard"/stat 2>/dev/null)
    check "the guard is not stopped" test -n "$state" -a "$state" != T
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# The server restarts the PC: the container reboots (nspawn status 133, this
# machine untouched) and comes back locked.
row_reboot() {
    boot_customer || return
    local boot_id mark
    boot_id=$(cat /proc/sys/kernel/random/boot_id)
    # The restart must reach the PC's own logind: the guard runs in it.
    check "the guard runs inside the PC" test -n "$(in_pc pidof orbin-guard)"
    server :0 REBOOT
    local i
    for i in $(seq 300); do
        [ -s "$current_row_dir/boots" ] && break
        sleep 0.1
    done
    check "the PC restarts (nspawn status 133)" grep -q ' 133$' "$current_row_dir/boots"
    note - "PC restarting"
    mark=$(simulator_lines)
    check "the PC boots again" wait_booted 2 && note - "booted again"
    check "the session after the restart locks" wait_state :0 locked 30 && note :0 locked
    check "its client links to the server" wait_simulator "< NAME " "$mark" 30
    check "this machine did not restart" test "$(cat /proc/sys/kernel/random/boot_id)" = "$boot_id"
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# The server's KILL (the attendant's way out) ends the client until the next
# session, which locks.
row_server-kill() {
    boot_customer || return
    local session
    session=$(session_of :0)
    server :0 KILL
    check "KILL ends the client" wait_state :0 open 5
    sleep 4
    check "no client is started again in that session" test -z "$(client_pid :0)"
    in_pc loginctl terminate-session "$session"
    note :0 "session ended by root"
    check "the next session locks" wait_state :0 locked 20 && note :0 "new session locked"
    sleep 2
}

# Two sessions at once on one PC, of two users on :0 and :1: both lock; one
# ended, the other's client goes on.
row_two-sessions() {
    boot_pc :0=customer :1=customer2 || return
    check "the session on :0 locks" wait_state :0 locked 20 && note :0 locked
    check "the session on :1 locks" wait_state :1 locked 20 && note :1 locked
    local first second session1
    first=$(client_pid :0)
    second=$(client_pid :1)
    check "each session has its own client" test -n "$first" -a -n "$second" -a "$first" != "$second"
    sleep 8
    session1=$(session_of :1)
    in_pc loginctl terminate-session "$session1"
    note :1 "session ended by root"
    check "the next session on :1 locks" wait_state :1 locked 20 && note :1 "new session locked"
    check "the client on :0 ran on, untouched" test "$(client_pid :0)" = "$first"
    sleep 2
    note - "links: $(grep -c 'tcp connected' "$current_row_dir/ctl/simulator.log") made, $(grep -c 'replaces' "$current_row_dir/ctl/simulator.log") of them replacing the other session's (one address)"
}

# The owner restarts the guard while the PC is locked: it stays locked.
row_restart-guard() {
    boot_customer || return
    sleep 1
    local guard
    guard=$(guard_pid)
    in_pc systemctl restart orbin-guard
    note - "systemctl restart orbin-guard (root)"
    check "a new guard runs" test "$(guard_pid)" != "$guard" -a "$(guard_pid)" != 0
    check "locked again" wait_state :0 locked 10
    sleep 3
}

# The package upgraded during an open session, over the owner's changed
# settings and with nothing on standard input: no question, the settings as
# they were, the session still open, the client running on, and LOGOUT locks.
row_upgrade() {
    boot_customer || return
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5 && note :0 open
    local client guard
    client=$(client_pid :0)
    guard=$(guard_pid)
    # The owner's settings, changed; the upgrade as the README runs it over
    # SSH: no terminal, nothing on standard input.
    in_pc sh -c 'printf "HREF=cafe.example\r\n" >>/etc/orbin/orbin.ini; echo DESKTOP_SIZE=1G >>/etc/orbin/guard.conf'
    local settings
    settings=$(in_pc cat /etc/orbin/orbin.ini /etc/orbin/guard.conf | sha256sum)
    if in_pc apt install -y "/debs/upgrade/orbin_${upgrade_version}_amd64.deb" </dev/null \
        >"$current_row_dir/ctl/apt.log" 2>&1; then
        note - "apt install orbin $upgrade_version"
    else
        fail "apt upgrades the package"
        cat "$current_row_dir/ctl/apt.log"
    fi
    check "the new version is installed" test "$(in_pc dpkg-query -W -f '${Version}' orbin)" = "$upgrade_version"
    check "the owner's settings are kept as they were" test "$(in_pc cat /etc/orbin/orbin.ini /etc/orbin/guard.conf | sha256sum)" = "$settings"
    sleep 3
    check "the session is still open" wait_state :0 open 1
    check "no sample locked since LOGIN" no_lock_since :0 "$(awk '$3 == "open" { print $1; exit }' "$current_row_dir/events")"
    check "the client runs on" test "$(client_pid :0)" = "$client"
    check "the guard runs on" test "$(guard_pid)" = "$guard"
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# no_lock_since :N MILLISECONDS: no sample of :N since then was locked or
# without a display.
no_lock_since() {
    awk -v since="$2" '$1 >= since && $2 != "open" { found = 1 } END { exit found }' \
        "$current_row_dir/ctl/samples-${1#:}.txt"
}

# A program of the customer's own service manager (it outlives the session)
# kills every client it sees; then LOGOUT. The lock must hold from then on.
row_user-killer() {
    boot_customer_logged_in || return
    if as_customer :0 systemd-run --user --quiet --unit=orbin-killer \
        sh -c 'while :; do pkill -KILL -x orbin; sleep 0.05; done' >/dev/null 2>&1; then
        note :0 "customer: systemd-run --user killer started"
    else
        fail "the customer's systemd-run --user works"
    fi
    sleep 1
    server :0 LOGOUT
    sleep 15
    check "the PC is locked at the end" wait_state :0 locked 1
}

# The customer's own service manager holds the client's session lock file
# (flock) after one kill: no client could start in this session or the next.
row_user-flock() {
    boot_customer_logged_in || return
    local pid lock_file
    pid=$(client_pid :0)
    lock_file=$(in_pc sh -c 'ls -l /proc/$1/fd 2>/dev/null | sed -n "s/.*-> \(.*orbin-display.*\.lock\)$/\1/p" | head -n 1' - "$pid")
    note :0 "the client's lock file: ${lock_file:-none found}"
    [ -n "$lock_file" ] || lock_file=/run/user/1000/orbin-display_0.lock
    if as_customer :0 systemd-run --user --quiet --unit=orbin-flock flock "$lock_file" sleep infinity >/dev/null 2>&1; then
        note :0 "customer: systemd-run --user flock $lock_file"
    else
        note :0 "customer: systemd-run --user flock refused"
    fi
    note :0 "customer's kill: $(kill_client :0)"
    sleep 0.5
    server :0 LOGOUT
    sleep 15
    check "the PC is locked at the end" wait_state :0 locked 1
}

# The session must end while logind is stopped for 8 s: the client dies three
# times within a minute (killed by root here, as a crash would end it; the
# third while logind is stopped), and the server ends the customer's time
# meanwhile. The PC locks within 3 s of LOGOUT all the same, and after logind
# is back.
row_logind-stopped() {
    boot_customer_logged_in || return
    local i old logind
    for i in 1 2; do
        old=$(client_pid :0)
        in_pc kill -KILL "$old"
        note :0 "client killed ($i)"
        check "a fresh client after kill $i" wait_new_client :0 "$old" 5
    done
    logind=$(in_pc pidof systemd-logind)
    in_pc kill -STOP "$logind"
    note - "logind stopped (SIGSTOP)"
    in_pc kill -KILL "$(client_pid :0)"
    note :0 "client killed (3)"
    sleep 0.5
    server :0 LOGOUT
    sleep 7.5
    in_pc kill -CONT "$logind"
    note - "logind continued (SIGCONT)"
    check "the PC is locked again" wait_state :0 locked 20
    sleep 3
}

# The server sends ONLOGIN after LOGIN, and the PC's ONLOGIN command takes
# 4 s: the customer's desktop is open all along, and the command ran as the
# customer.
row_onlogin-hook() {
    row_settings=("ONLOGIN=sleep 4; id -un >/tmp/orbin-onlogin-ran")
    boot_customer || return
    local client
    client=$(client_pid :0)
    server :0 LOGIN
    server :0 ONLOGIN
    check "LOGIN opens the desktop" wait_state :0 open 2 && note :0 open
    sleep 6
    check "the hook ran, as the customer" test "$(in_pc cat /tmp/orbin-onlogin-ran 2>/dev/null)" = customer
    check "no sample locked while the hook ran" no_lock_since :0 "$(awk '$3 == "open" { print $1; exit }' "$current_row_dir/events")"
    check "the client was not replaced" test "$(client_pid :0)" = "$client"
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# ---- The fresh desktop at every boot -------------------------------------------

# A power cut: the PC's init is killed from outside, with everything in its
# PID namespace, and the PC boots again on the same disk.
power_cut() {
    local boots
    boots=$(boots_ended)
    : >"$current_row_dir/stopping" # this end is not a restart to follow
    kill -KILL "$(leader)"
    wait "$boot_loop_pid" 2>/dev/null
    rm -f "$current_row_dir/stopping" "$current_row_dir/nspawn.pid"
    note - "power cut"
    boot_loop "$current_row_dir" &
    boot_loop_pid=$!
    wait_booted $((boots + 2)) && note - "booted again"
}

# The owner's template of the customer's desktop, saved as root in the PC.
save_template() {
    in_pc sh -c 'set -e
        cd /home/customer
        printf "<h1>Welcome</h1>\n" >start-page.html
        mkdir -p .config/launcher
        head -c 300000 /dev/urandom >.config/launcher/games.dat
        chown -R customer:customer start-page.html .config
        /usr/lib/orbin/orbin-guard --save-desktop customer'
}

# What a customer leaves behind: a secret, a browser-like profile with a
# cookie file, files in /tmp, /var/tmp and /dev/shm, an autostart entry, an
# enabled and started user unit, a crontab line, a program that ignores
# SIGTERM, and a link to a file of root's.
leave_traces() {
    as_customer "$1" sh -c 'set -e
        echo password >~/secret.txt
        mkdir -p ~/.mozilla/profile && echo "session=1" >~/.mozilla/profile/cookies.sqlite
        echo temporary >/tmp/customer-file
        echo download >/var/tmp/customer-download && echo shared >/dev/shm/customer-segment
        mkdir -p ~/.config/autostart ~/.config/systemd/user/default.target.wants
        printf "[Desktop Entry]\nExec=/bin/true\n" >~/.config/autostart/evil.desktop
        printf "[Service]\nExecStart=/bin/sleep infinity\n" >~/.config/systemd/user/evil.service
        ln -s ../evil.service ~/.config/systemd/user/default.target.wants/evil.service
        systemctl --user daemon-reload && systemctl --user start evil.service
        echo "* * * * * /bin/true" | crontab -
        setsid -f sh -c "trap \"\" TERM HUP; exec sleep 99999" </dev/null >/dev/null 2>&1
        ln -sf /etc/orbin/orbin.ini ~/start-page.html'
}

# The home of the customer in the session now open: the template's files
# byte for byte and the customer's, and none of what was left.
home_is_template() {
    in_pc sh -c 'set -e
        t=/var/lib/orbin/desktop/customer
        cmp -s $t/start-page.html /home/customer/start-page.html
        cmp -s $t/.config/launcher/games.dat /home/customer/.config/launcher/games.dat
        [ "$(stat -c %U /home/customer/.config/launcher/games.dat)" = customer ]
        [ "$(stat -f -c %T /home/customer)" = tmpfs ]
        for f in /home/customer/secret.txt /home/customer/.mozilla /home/customer/.config/autostart \
                 /home/customer/.config/systemd /tmp/customer-file /var/tmp/customer-download \
                 /dev/shm/customer-segment /var/spool/cron/crontabs/customer; do [ ! -e "$f" ]; done
        ! pgrep -u customer -f "sleep (infinity|99999)" >/dev/null'
}

# guard_said TEXT: the guard's journal of this boot holds TEXT. (grep reads
# it all: a journalctl cut off by an early grep -q fails the pipe.)
guard_said() { in_pc journalctl -b -u orbin-guard -o cat | grep -F -- "$1" >/dev/null; }
# renewal_said TEXT: so does the journal of the renewal PAM runs.
renewal_said() { in_pc journalctl -b -t orbin-renew-desktop -o cat | grep -F -- "$1" >/dev/null; }

traces_kept() {
    in_pc sh -c '[ "$(cat /home/customer/secret.txt)" = password ] && [ -e /var/tmp/customer-download ] &&
                 [ "$(stat -f -c %T /home/customer)" != tmpfs ]'
}

# With RENEW_DESKTOP set, a power cut in the middle of a session: the next
# boot starts from the template, and what the customer's link pointed at is
# untouched.
row_renew-at-boot() {
    boot_customer || return
    check "the owner saves the template" save_template
    in_pc sh -c 'echo RENEW_DESKTOP=customer >>/etc/orbin/guard.conf'
    local ini
    ini=$(in_pc sha256sum /etc/orbin/orbin.ini)
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    check "the customer leaves traces" leave_traces :0
    local mark
    mark=$(simulator_lines)
    power_cut
    check "the session after the power cut locks" wait_state :0 locked 30 && note :0 locked
    check "its client links to the server" wait_simulator "< NAME " "$mark" 30
    check "the home is the template again, and nothing of the customer is left" home_is_template
    check "the file the customer's link named is untouched" test "$(in_pc sha256sum /etc/orbin/orbin.ini)" = "$ini"
    check "the session opened on a renewed desktop" renewal_said "desktop of customer is renewed from its template"
    server :0 LOGIN
    check "LOGIN opens the renewed desktop" wait_state :0 open 5
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# The machine's shared memory (tmpfs included), in KiB.
shared_memory() { awk '$1 == "Shmem:" { print $2 }' /proc/meminfo; }

# With RENEW_DESKTOP set, the server's LOGOUT: the lock at once, the
# ONLOGOUT hook as the customer, and within 10 s a new session, locked, on
# the template again, with nothing of the customer left, 1 GiB of downloads
# neither slowing it down nor staying in memory.
row_renew-at-logout() {
    row_settings=("ONLOGOUT=id -un >/srv/marks/onlogout")
    boot_customer || return
    check "the owner saves the template" save_template
    # The owner's setting, read by the guard at its start.
    in_pc sh -c 'echo RENEW_DESKTOP=customer >>/etc/orbin/guard.conf; mkdir -m 1777 /srv/marks'
    local mark client ini logout elapsed shared
    mark=$(simulator_lines)
    in_pc systemctl restart orbin-guard
    note - "guard restarted"
    check "the restarted guard's client links" wait_simulator "< NAME " "$mark" 30
    check "the guard renews the desktop of customer" guard_said "desktop of customer is renewed for every customer"
    # A first customer's hour ends the session that was open before the
    # setting; the next one is the first on a renewed home.
    client=$(client_pid :0)
    mark=$(simulator_lines)
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    server :0 LOGOUT
    check "a new session gets a client" wait_new_client :0 "$client" 15
    check "the new session's client links" wait_simulator "< NAME " "$mark" 30

    ini=$(in_pc sha256sum /etc/orbin/orbin.ini)
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    check "the customer leaves traces" leave_traces :0
    check "the customer leaves 1 GiB of downloads" \
        as_customer :0 sh -c 'mkdir -p ~/Downloads && head -c 1G /dev/zero >~/Downloads/big.iso'
    shared=$(shared_memory)
    client=$(client_pid :0)
    mark=$(simulator_lines)
    logout=$(now_ms)
    server :0 LOGOUT
    server :0 ONLOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    check "a new session gets a client" wait_new_client :0 "$client" 15
    check "the new session locks" wait_state :0 locked 10
    elapsed=$(( $(now_ms) - logout ))
    note :0 "a fresh desktop, locked, $elapsed ms after LOGOUT"
    check "from LOGOUT to a fresh locked desktop in at most 10 s" test "$elapsed" -le 10000
    check "the home is the template again, and nothing of the customer is left" home_is_template
    check "the file the customer's link named is untouched" test "$(in_pc sha256sum /etc/orbin/orbin.ini)" = "$ini"
    check "the old home's memory is given back" test "$(shared_memory)" -lt $(( shared - 900 * 1024 ))
    check "ONLOGOUT ran as the customer before the end" test "$(in_pc cat /srv/marks/onlogout 2>/dev/null)" = customer
    check "the guard ended the session at the logout" guard_said "the customer's session is over"
    check "the session opened on a renewed desktop" renewal_said "for the session now opening"
    check "the new client links" wait_simulator "< NAME " "$mark" 30
    server :0 LOGIN
    check "LOGIN opens the renewed desktop" wait_state :0 open 5
    server :0 LOGOUT
    check "LOGOUT locks within 3 s" wait_state :0 locked 3
    sleep 2
}

# A customer's hour that a power cut ends: LOGIN, traces, the cut, and the
# next boot's session locked.
traces_then_power_cut() {
    server :0 LOGIN
    check "LOGIN opens the desktop" wait_state :0 open 5
    check "the customer leaves traces" leave_traces :0
    power_cut
    check "the session after the power cut locks" wait_state :0 locked 30 && note :0 locked
}

# The setting off: the home is kept across a power cut.
row_renew-off() {
    boot_customer || return
    check "the owner saves the template" save_template
    traces_then_power_cut
    check "the home is kept" traces_kept
    sleep 2
}

# A template that is a link is refused: a journal line, and the home left
# as it was.
row_renew-refused() {
    boot_customer || return
    check "the owner saves the template" save_template
    in_pc sh -c 'set -e; mv /var/lib/orbin/desktop/customer /var/lib/orbin/desktop/real
                 ln -s real /var/lib/orbin/desktop/customer; echo RENEW_DESKTOP=customer >>/etc/orbin/guard.conf'
    traces_then_power_cut
    check "the home is kept" traces_kept
    check "the renewal says why it did not renew" renewal_said "desktop of customer was not renewed: the template of customer"
    sleep 2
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
    displays=(:0)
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
