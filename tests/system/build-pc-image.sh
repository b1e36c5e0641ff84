#!/usr/bin/env bash
# The booted PC's root: a Debian system of RELEASE built with debootstrap from
# the mirror that apt uses here, with every package the rows need and the
# dependencies of Orbin's packages (read from the .debs), once. It is kept in
# $BOOTED_PC_CACHE/RELEASE-KEY (default /var/cache/orbin-tests), KEY naming
# the mirror, the package list and the recipe; built in a temporary folder and
# renamed, so an interrupted build is never used. Building it is the only
# network traffic of the booted PC, to that mirror.
#
#     tests/system/build-pc-image.sh RELEASE [PACKAGE_DIR]
#
# RELEASE is bookworm or trixie; PACKAGE_DIR holds orbin_*.deb and
# orbin-simulator_*.deb of that release (default ORBIN_PACKAGE_DIR, else
# build-package/debs for bookworm and build-package/debs-trixie for trixie).
# Prints the root's path on standard output, and what it does on standard
# error. Environment: BOOTED_PC_CACHE, BOOTED_PC_MIRROR (default: the first
# Debian mirror of apt's sources here). Exit status 0 with the root ready, 1
# when it cannot be built, 2 on a wrong call. Run as root.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

say() { echo "$*" >&2; }
die() { say "build-pc-image: $*"; exit 1; }
now_ms() { date +%s%3N; }

release=${1:-}
case "$release" in
    bookworm) default_dir=$source_dir/build-package/debs ;;
    trixie) default_dir=$source_dir/build-package/debs-trixie ;;
    *) say "usage: build-pc-image.sh bookworm|trixie [PACKAGE_DIR]"; exit 2 ;;
esac
package_dir=${2:-${ORBIN_PACKAGE_DIR:-$default_dir}}
[ "$(id -u)" -eq 0 ] || die "debootstrap needs root"
command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/setup installs it)"

orbin_deb=$(ls "$package_dir"/orbin_*.deb 2>/dev/null | head -n 1)
simulator_deb=$(ls "$package_dir"/orbin-simulator_*.deb 2>/dev/null | head -n 1)
[ -n "$orbin_deb" ] && [ -n "$simulator_deb" ] ||
    die "no orbin_*.deb and orbin-simulator_*.deb in $package_dir; run scripts/package first"
case "$release:$(dpkg-deb -f "$orbin_deb" Version)" in
    bookworm:*~deb12u* | trixie:*~deb13u*) ;;
    *) die "$orbin_deb is not built for $release" ;;
esac
cache_base=${BOOTED_PC_CACHE:-/var/cache/orbin-tests}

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
# the customer's systemctl), the X server (no cron: the README's set-up
# installs none, and the clean start must do without it), Xfce as task-xfce-desktop brings it
# (its compositor is on by default) with light-locker, openbox as a second
# session type, and the tools the rows run (xdotool clicks the greeter's
# Start; a customer's attacks need sshd, fusermount3 and keyctl;
# unattended-upgrades takes the café repository's versions).
base_packages=(systemd systemd-sysv dbus dbus-user-session libpam-systemd polkitd
               xvfb xauth x11-utils x11-xserver-utils procps util-linux psmisc adduser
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

# ---- The root ----------------------------------------------------------------

# Prepares a freshly bootstrapped root: host name, the customers' accounts,
# no timers that would run apt or disk jobs in the middle of a row. (Its text
# is part of the root's key: a change to it builds a new root.)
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
log=$cache_base/debootstrap-$release.log

# debootstrap into FOLDER/root, then the preparation; false (the log's end
# shown) when either fails.
bootstrap() {
    local building=$1
    if ! debootstrap --variant=minbase --include="${packages// /,}" "$release" "$building/root" "$mirror" \
        >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        say "build-pc-image: debootstrap failed; its output is in $log"
        return 1
    fi
    if ! prepare_root "$building/root" >>"$log" 2>&1; then
        say "build-pc-image: preparing the root failed; see $log"
        return 1
    fi
    printf 'mirror %s\npackages %s\n' "$mirror" "$packages" >"$building/root/.orbin-booted-pc"
}

# The root, built unless it is there; one build at a time (a lock in the
# cache folder).
build_root() {
    local lock building started
    mkdir -p "$cache_base"
    exec {lock}>"$cache_base/.lock"
    flock "$lock"
    if [ -d "$cache" ]; then
        touch "$cache" # in use: not pruned
        return 0
    fi
    # Left by an interrupted build: never used, removed here.
    rm -rf "$cache_base"/.building-*
    building=$cache_base/.building-$cache_key
    started=$(now_ms)
    say "building the PC's root in $cache (debootstrap from $mirror; once)"
    say "  packages: $packages"
    mkdir -p "$building"
    bootstrap "$building" || { rm -rf "$building"; return 1; }
    mv -T "$building/root" "$cache"
    rmdir "$building"
    # Roots of other package lists that no run has used for a week go.
    find "$cache_base" -mindepth 1 -maxdepth 1 -name "$release-*" ! -name "$release-$cache_key" -mtime +7 \
        -exec rm -rf {} +
    say "  built in $(( ($(now_ms) - started) / 1000 )) s"
}

build_root || exit 1
echo "$cache"
