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
# The parts:
#   build-pc-image.sh   the PC's root, built once with debootstrap and kept in
#                       /var/cache/orbin-tests/RELEASE-KEY (runnable alone)
#   pc.sh               the library: the container, the installed PC, and
#                       what rows are written with (boot_pc, server, login,
#                       logout, check, until_true, wait_state, watch_for...)
#   rows/NN-NAME.row    one row each, played in the order of NN
#
# A row is one file of rows/, sourced, with the same fields in each:
#   description    one line: what the row plays
#   releases       the releases it runs on ("bookworm trixie")
#   session_type   the customer's session (CUSTOMER=customer TYPE), xfce
#                  unless another
#   settings       lines added to the PC's orbin.ini
#   setup ROOT     anything else before boot, on the row's root (or here)
#   action         the story: the server's commands and what the customer
#                  and root do, each step checked as it happens
#   expect         the checks of what must hold at the story's end
# Adding a row is writing one file. Each row boots a fresh copy-on-write copy
# of the PC, plays its story, and passes when its checks hold and the sampler
# saw nothing but Orbin's greeter, a blank screen or no display while no
# session is paid: from boot until the server's LOGIN, and from 500 ms after
# its LOGOUT until the next LOGIN (after the server's KILL the customer's
# session may stay open); and the greeter back within 3 s of each LOGOUT. It
# prints, per row, the samples of each kind and the times from LOGIN to the
# customer's desktop and from LOGOUT to the greeter. Every wait in a row is
# for a condition, with a bound; where a row lets time pass on purpose
# (watch_for), what it watches is noted among its events.
#
# Each row's journal, orbin.log, samples, events, simulator log and nspawn's
# output are kept in $BOOTED_PC_LOGS/ROW; a failed row's, with screenshots of
# the PC's displays at its failures and at its end, in
# $BOOTED_PC_LOGS/failed/ROW, which the run names after the row and again at
# its end ("FAILED row ROW: ... in PATH").
#
# The PC:
#   - per run, orbin and orbin-simulator are installed into an overlay on the
#     cached root with apt, as an owner does, and the owner's settings made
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
# BOOTED_PC_VERDICT (the verdict; likewise), BOOTED_PC_LOGS (where each row's
# logs are kept; default ./booted-pc-logs), BOOTED_PC_CACHE (default
# /var/cache/orbin-tests) and BOOTED_PC_MIRROR (for build-pc-image.sh),
# BOOTED_PC_CYCLES (LOGIN/LOGOUT cycles of the cycles row, default 50).
#
# Exit status: 0 when every row run passed, 1 otherwise, 77 (skipped) when
# this machine cannot boot a container (not root, no systemd-nspawn,
# debootstrap or nsenter, no cgroup v2, or the boot fails).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
rows_dir=$here/rows

# The rows in their order, "NAME FILE" a line (rows/NN-NAME.row).
row_table() {
    local file name
    for file in "$rows_dir"/*.row; do
        name=${file##*/}
        name=${name%.row}
        echo "${name#*-} $file"
    done
}
row_file() { row_table | awk -v name="$1" '$1 == name { print $2 }'; }

if [ "${1:-}" = --list ]; then
    row_table | cut -d' ' -f1
    exit 0
fi
case "${1:-}" in
    -*) echo "usage: run-booted-pc.sh [--list] [ROW...]" >&2; exit 2 ;;
esac
rows=("$@")
[ ${#rows[@]} -gt 0 ] || mapfile -t rows < <(row_table | cut -d' ' -f1)
for row in "${rows[@]}"; do
    [ -n "$(row_file "$row")" ] || { echo "run-booted-pc: no row $row (--list lists them)" >&2; exit 2; }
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
logs=${BOOTED_PC_LOGS:-$PWD/booted-pc-logs}
# shellcheck disable=SC2034 # the cycles row's
cycles=${BOOTED_PC_CYCLES:-50}

# shellcheck source=pc.sh
. "$here/pc.sh"
run_started=$(now_ms)

# ---- A row ----------------------------------------------------------------------

# load_row FILE: the row's fields, none left from the row before; false when
# the file lacks one.
load_row() {
    local field
    unset -f setup action expect
    description="" releases="" session_type="" settings=()
    # shellcheck source=/dev/null
    . "$1" || return 1
    for field in description releases session_type; do
        [ -n "${!field}" ] || { echo "    $1 has no $field"; return 1; }
    done
    for field in setup action expect; do
        declare -F "$field" >/dev/null || { echo "    $1 has no $field"; return 1; }
    done
}

# play_row: the current row, from its file to its verdict.
play_row() {
    row_abandoned=
    load_row "$(row_file "$row")" || { fail "the row's file is whole"; return; }
    echo "  $description"
    case " $releases " in
        *" $release "*) ;;
        *) echo "    skipped on $release: the row runs on $releases only"; row_skipped=1; return ;;
    esac
    boot_pc || return
    action
    [ -n "$row_abandoned" ] || expect
}

# A failed row's logs go to failed/ROW; the line that names them is said now
# and again at the end of the run.
keep_failed_row() {
    local line
    mkdir -p "$logs/failed"
    [ -d "$logs/$row" ] || mkdir -p "$logs/$row"
    mv -T "$logs/$row" "$logs/failed/$row"
    line="FAILED row $row: its journal, samples and screenshots are in $logs/failed/$row"
    echo "  $line"
    failed_lines+=("$line")
}

# ---- Main ---------------------------------------------------------------------

make_work
prepare_helpers
cache=$("$here/build-pc-image.sh" "$release" "$package_dir") || exit 1
install_packages
rm -rf "$logs"
mkdir -p "$logs"

passed=()
failed=()
skipped=()
failed_lines=()
for row in "${rows[@]}"; do
    echo
    echo "row $row"
    row_failures=()
    row_skipped=
    row_started=$(now_ms)
    play_row
    [ -n "$current_row_dir" ] && finish_row
    seconds=$(( ($(now_ms) - row_started) / 1000 ))
    if [ ${#row_failures[@]} -gt 0 ]; then
        echo "  FAIL $row (${seconds} s): $(printf '%s; ' "${row_failures[@]}")"
        failed+=("$row")
        keep_failed_row
    elif [ -n "$row_skipped" ]; then
        echo "  SKIP $row"
        skipped+=("$row")
    else
        echo "  PASS $row (${seconds} s)"
        passed+=("$row")
    fi
done

echo
[ ${#failed_lines[@]} -eq 0 ] || printf '%s\n' "${failed_lines[@]}"
echo "booted PC: ${#passed[@]} passed${passed[*]:+ (${passed[*]})}, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}${skipped[*]:+, ${#skipped[@]} skipped (${skipped[*]})}; $(( ($(now_ms) - run_started) / 1000 )) s; logs in $logs"
[ ${#failed[@]} -eq 0 ]
