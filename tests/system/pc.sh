# shellcheck shell=bash disable=SC2154 # here, release, cache, logs, row... are the runner's
# The booted PC's library, sourced by run-booted-pc.sh: the work folder, the
# container and its roots, the PC with Orbin installed, and what the rows are
# written with (boot_pc, server, login, logout, check, the waits, in_pc...).
# It uses the runner's variables: here, source_dir, release, cache, orbin_deb,
# simulator_deb, logs, row.

now_ms() { date +%s%3N; }

# ---- Waits ----------------------------------------------------------------------

# until_true SECONDS COMMAND...: until COMMAND succeeds (its output dropped),
# tried every 100 ms; false when SECONDS pass first.
until_true() {
    local i
    for i in $(seq $(($1 * 10))); do
        "${@:2}" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# watch_for SECONDS WHAT: the row lets SECONDS pass on purpose while the
# sampler and the checks after it watch WHAT; noted in the row's events.
watch_for() {
    note "watching $1 s: $2"
    sleep "$1"
}

# wait_gone SECONDS PID...: until none of the processes runs.
wait_gone() { until_true "$1" none_running "${@:2}"; }
none_running() {
    local pid
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null && return 1
    done
    return 0
}
not() { ! "$@"; }

# ---- Work folder, roots, cleanup --------------------------------------------

# What a run killed outright (SIGKILL, as a test timeout may) left behind:
# its containers are stopped, its overlays unmounted, its folder removed.
clear_stale_runs() {
    local dir pid nspawn mount killed
    for dir in /var/tmp/orbin-booted-pc.*; do
        [ -d "$dir" ] || continue
        pid=$(cat "$dir/owner" 2>/dev/null)
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
        killed=()
        for nspawn in $(cat "$dir"/installed/nspawn.pid "$dir"/rows/*/nspawn.pid 2>/dev/null); do
            tr '\0' ' ' <"/proc/$nspawn/cmdline" 2>/dev/null | grep -q "^systemd-nspawn .*--directory=$dir/" &&
                kill -KILL "$nspawn" && killed+=("$nspawn")
        done
        [ ${#killed[@]} -eq 0 ] || wait_gone 10 "${killed[@]}" ||
            echo "run-booted-pc: a stale container of $dir does not end" >&2
        awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
            while read -r mount; do umount "$mount" 2>/dev/null || umount -l "$mount"; done
        rm -rf "$dir"
    done
}

# Makes the run's work folder ($work) and has it removed at the end.
make_work() {
    clear_stale_runs
    work=$(mktemp -d /var/tmp/orbin-booted-pc.XXXXXX)
    echo $$ >"$work/owner"
    helpers=$work/helpers
    installed=$work/installed
    mounts=()
    current_row_dir=
    boot_loop_pid=
    trap cleanup EXIT
    trap 'echo "run-booted-pc: interrupted" >&2; exit 130' INT TERM HUP
    use_overlay=1
    overlay_works || use_overlay=
}

# Shuts the PC of DIR (default: the current row's) down: nspawn, sent
# SIGTERM, has the container's systemd shut down in order; after 20 s it is
# killed. A restart caught halfway is stopped too.
stop_pc() {
    local dir=${1:-$current_row_dir} nspawn
    [ -n "$dir" ] && [ -f "$dir/nspawn.pid" ] || return 0
    : >"$dir/stopping"
    for _ in 1 2 3; do
        nspawn=$(cat "$dir/nspawn.pid" 2>/dev/null)
        [ -n "$nspawn" ] || break
        kill -TERM "$nspawn" 2>/dev/null
        wait_gone 20 "$nspawn"
        kill -KILL "$nspawn" 2>/dev/null
        wait_gone 5 "$boot_loop_pid" && break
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

# Starts the PC of DIR (default: the current row's) in the background.
start_pc() {
    local dir=${1:-$current_row_dir}
    rm -f "$dir/stopping"
    boot_loop "$dir" &
    boot_loop_pid=$!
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
boots_ended_above() { [ "$(boots_ended)" -gt "$1" ]; }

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
    make_upgrade_package
}

# The same package with a later version and other samples of the settings,
# for the upgrade rows: wherever the package keeps them, the owner's own must
# survive that without a question. Its version is in $upgrade_version.
make_upgrade_package() {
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
    # shellcheck disable=SC2034 # the upgrade and repository rows'
    upgrade_version=$version
}

# LightDM's X server on a PC without VTs or DRM, and LightDM's settings for
# it, in ROOT.
install_xserver_rig() {
    local root=$1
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
}

# logind refuses vt7 on a seat without VTs: LightDM's PAM services in ROOT
# give it XDG_VTNR=0, before the session stack (lightdm-greeter has none:
# before pam_unix).
install_vtnr_rig() {
    local root=$1 service
    printf 'XDG_VTNR OVERRIDE=0\n' >"$root/etc/security/orbin-test-vtnr.conf"
    for service in lightdm lightdm-autologin lightdm-greeter; do
        sed -i -e '0,/^\(@include common-session\|session[[:space:]]*required[[:space:]]*pam_unix.so\)/s//session required pam_env.so readenv=0 conffile=\/etc\/security\/orbin-test-vtnr.conf\n&/' \
            "$root/etc/pam.d/$service"
        grep -q orbin-test-vtnr "$root/etc/pam.d/$service" || { echo "run-booted-pc: cannot set up $service" >&2; return 1; }
    done
}

# The simulator and the sampler as system units of ROOT.
install_test_units() {
    local root=$1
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

# The suite's own parts of the PC: the sampler and the simulator as system
# units, the helpers, and what LightDM needs on a machine without VTs or DRM.
install_test_parts() {
    local root=$1
    mkdir -p "$root/usr/local/lib/orbin-tests" "$root/etc/lightdm/lightdm.conf.d"
    cp "$helpers"/* "$root/usr/local/lib/orbin-tests/"
    install_xserver_rig "$root"
    install_vtnr_rig "$root" || return 1
    # A Wayland session that runs without DRM (Debian 13's labwc).
    if [ -x "$root/usr/bin/labwc" ]; then
        mkdir -p "$root/usr/share/wayland-sessions"
        printf '%s\n' '[Desktop Entry]' 'Name=labwc (headless, the booted-PC rig)' \
            'Exec=env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 labwc' 'Type=Application' \
            >"$root/usr/share/wayland-sessions/labwc-headless.desktop"
    fi
    install_test_units "$root"
}

# Orbin as an owner installs it; the simulator, the rig's server here,
# without what it recommends for an owner's machine (the repository tools).
apt_install_packages() {
    if ! { in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/debs/${orbin_deb##*/}" &&
           in_pc env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
               "/debs/${simulator_deb##*/}"; } >"$installed/apt.log" 2>&1; then
        cat "$installed/apt.log"
        echo "run-booted-pc: apt could not install the packages on the PC" >&2
        exit 1
    fi
}

# The café's settings on the installed root: the customers' account and their
# session, and the server: the simulator on this PC, which starts at every
# boot, with the sampler.
owner_settings() {
    local root=$installed/root
    # The package leaves the guard's settings, commented, for the owner.
    if ! grep -q '^#CUSTOMER=' "$root/etc/orbin/guard.conf" 2>/dev/null; then
        echo "run-booted-pc: the package left no commented /etc/orbin/guard.conf" >&2
        exit 1
    fi
    printf 'CUSTOMER=customer xfce\n' >>"$root/etc/orbin/guard.conf"
    chmod 644 "$root/etc/orbin/guard.conf"
    printf 'SERVER=127.0.0.1\r\n' >>"$root/etc/orbin/orbin.ini"
    ln -sfn /etc/systemd/system/orbin-test-simulator.service \
        "$root/etc/systemd/system/multi-user.target.wants/orbin-test-simulator.service"
    mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
    ln -sfn /etc/systemd/system/orbin-test-sampler.service \
        "$root/etc/systemd/system/sysinit.target.wants/orbin-test-sampler.service"
}

# The installed PC becomes the rows' lower layer ($row_lower). Each row's
# journal starts with its own boot. A row's root is an overlay on the
# installed layer and the cache, or a copy of the installed root.
seal_installed() {
    if [ -n "$use_overlay" ]; then
        rm -rf "$installed/overlay-work" "$installed/root" "$installed/upper/var/log/journal/"*
        row_lower=$installed/upper:$cache
    else
        rm -rf "$installed/root/var/log/journal/"*
        row_lower=$installed/root
    fi
}

install_packages() {
    local started boot_ms state roots
    started=$(now_ms)
    current_row_dir=$installed
    mkdir -p "$installed/ctl"
    mount_root "$cache" "$installed" || exit 1
    install_test_parts "$installed/root" || exit 1
    mkfifo "$installed/ctl/simulator.in"
    start_pc "$installed"
    if ! wait_booted 1; then
        tail -n 20 "$installed/nspawn.log"
        stop_pc "$installed"
        skip "systemd-nspawn could not boot the PC here (its output is above)"
    fi
    boot_ms=$(( $(now_ms) - started ))
    apt_install_packages
    state="orbin-daemon $(in_pc systemctl is-enabled orbin-daemon)/$(in_pc systemctl is-active orbin-daemon)"
    state+=", orbin-guard $(in_pc systemctl is-enabled orbin-guard)/$(in_pc systemctl is-active orbin-guard)"
    owner_settings
    stop_pc "$installed"
    unmount_all
    seal_installed
    current_row_dir=
    roots="rows on overlays"
    [ -n "$use_overlay" ] || roots="no overlays here: each row copies the root"
    echo "PC installed ($roots): booted in $((boot_ms / 1000)).$(( boot_ms % 1000 / 100 )) s, apt install of ${orbin_deb##*/} and ${simulator_deb##*/}, $state; $(( ($(now_ms) - started) / 1000 )) s in all"
    case "$state" in
        "orbin-daemon enabled/active, orbin-guard enabled/active") ;;
        *) echo "run-booted-pc: the package left $state" >&2; exit 1 ;;
    esac
}

# ---- A row's PC ----------------------------------------------------------------

row_failures=()
row_started=0
simulator_fd=

# boot_pc: a fresh copy of the installed PC for the current row, set up as
# the row says (its session type for the customer, its orbin.ini settings,
# its setup ROOT), booted, its greeter drawn.
boot_pc() {
    current_row_dir=$work/rows/$row
    mkdir -p "$current_row_dir/ctl" "$(row_logs)"
    mount_root "$row_lower" "$current_row_dir" || return 1
    local root=$current_row_dir/root
    [ "$session_type" = xfce ] ||
        sed -i "s/^CUSTOMER=.*/CUSTOMER=customer $session_type/" "$root/etc/orbin/guard.conf"
    [ ${#settings[@]} -eq 0 ] || printf '%s\r\n' "${settings[@]}" >>"$root/etc/orbin/orbin.ini"
    setup "$root" || return 1
    mkfifo "$current_row_dir/ctl/simulator.in"
    : >"$current_row_dir/ctl/simulator.log"
    : >"$current_row_dir/events"
    start_pc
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
    [ -n "$current_row_dir" ] && echo "$t $1" >>"$current_row_dir/events"
    printf '    %6.1f s  %s\n' "$(( t - row_started ))e-3" "$1 ${2:-}"
}

# fail WHAT: the row fails; the PC's displays are shot as they are (the
# first three failures of a row).
fail() {
    row_failures+=("$1")
    echo "    FAIL: $1"
    [ ${#row_failures[@]} -gt 3 ] || screenshot "failure-${#row_failures[@]}"
}

# check DESCRIPTION COMMAND...: a check of the row; its failure fails the row.
check() {
    "${@:2}" && return 0
    fail "$1"
    return 1
}

# abandon: the row's story cannot go on (a check already said why); what it
# expects at the end is not looked at.
# shellcheck disable=SC2034 # read by the runner
abandon() { row_abandoned=1; }

# ---- The server and the customer ------------------------------------------------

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

# wait_session SECONDS: until the customer has a session.
wait_session() { until_true "$1" has_session; }
has_session() { [ -n "$(customer_session)" ]; }

# wait_no_session SECONDS: until the customer has no session and no process.
wait_no_session() {
    until_true "$1" no_customer && return 0
    in_pc pgrep -a -u customer | sed 's/^/    left: /'
    return 1
}
no_customer() { [ -z "$(customer_session)" ] && ! in_pc pgrep -u customer >/dev/null; }

window_pid() { in_pc pgrep -u customer -x orbin-session | tail -n 1; }
no_window() { [ -z "$(window_pid)" ]; }

# wait_window SECONDS [OLD]: until the session window runs, as another
# process than OLD.
wait_window() { until_true "$1" new_window "${2:-}"; }
new_window() {
    local pid
    pid=$(window_pid)
    [ -n "$pid" ] && [ "$pid" != "$1" ]
}

service_pid() { in_pc systemctl show -p MainPID --value "$1"; }

# said UNIT TEXT: the unit's journal of this boot holds TEXT. (grep reads it
# all: a journalctl cut off by an early grep -q fails the pipe.)
said() { in_pc journalctl -b -u "$1" -o cat | grep -F -- "$2" >/dev/null; }

# said_by IDENTIFIER TEXT: the journal of this boot holds TEXT from IDENTIFIER.
said_by() { in_pc journalctl -b -t "$1" -o cat | grep -F -- "$2" >/dev/null; }

# login [LINE]: the server's LOGIN (and LINE right after it): the customer's
# session opens with its session window, its desktop drawn.
login() {
    server LOGIN
    # A line the server sends with it (a welcome), before the desktop is up.
    [ -z "${1:-}" ] || server "$1"
    check "LOGIN opens a session of the customer" wait_session 10 &&
        check "the session window runs in it" wait_window 10 &&
        check "the customer's desktop is drawn" wait_state open 10 && note "desktop drawn"
}

# LOGOUT: the greeter is back within 3 s and nothing of the customer runs.
logout() {
    server LOGOUT
    check "LOGOUT brings the greeter back within 3 s" wait_state locked 3 && note "greeter drawn"
    check "nothing of the customer runs 10 s after LOGOUT" wait_no_session 10
}

# as_customer COMMAND...: as the customer, inside their session, on its display.
as_customer() {
    local display
    display=$(in_pc loginctl show-session "$(customer_session)" -p Display --value)
    in_pc timeout 20 /usr/local/lib/orbin-tests/in-session "${display:-:0}" "$@"
}

# ssh_as USER: a command over SSH to this PC, with root's key.
ssh_as() {
    in_pc timeout 20 ssh -i /root/.ssh/id_ed25519 -o BatchMode=yes -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$1@127.0.0.1" true </dev/null
}

# Root's SSH key, which root's account takes.
ssh_keys() {
    in_pc sh -c 'set -e
        mkdir -p -m 700 /root/.ssh
        ssh-keygen -q -t ed25519 -N "" -f /root/.ssh/id_ed25519
        cp /root/.ssh/id_ed25519.pub /root/.ssh/authorized_keys
        systemctl start ssh'
}

# ---- The end of a row -----------------------------------------------------------

# Where the current row's journal, samples, logs and screenshots are kept.
row_logs() { echo "$logs/$row"; }

# screenshot NAME: each X display of the PC that LightDM keeps a cookie for,
# as ROW_LOGS/NAME-displayN.png, taken from here in the PC's network (its X
# servers listen there, on abstract sockets) with the display's cookie. One
# that cannot be taken is said, never a failure of its own.
screenshot() {
    local target displays display customer
    command -v import >/dev/null || { echo "    no screenshot: import (ImageMagick) is missing here"; return 0; }
    target=$(leader 2>/dev/null) || { echo "    no screenshot ($1): the PC is not running"; return 0; }
    displays=$(in_pc timeout 10 sh -c 'cd /run/lightdm/root 2>/dev/null && ls -d :*' 2>/dev/null)
    [ -n "$displays" ] || { echo "    no screenshot ($1): no X display"; return 0; }
    customer=$(customer_session 2>/dev/null)
    [ -z "$customer" ] || customer=$(in_pc timeout 10 loginctl show-session "$customer" -p Display --value 2>/dev/null)
    for display in $displays; do
        shoot_display "$target" "$display" "$(row_logs)/$1-display${display#:}.png" \
            "$([ "$display" = "$customer" ] && echo "the customer's session")"
    done
}

# shoot_display LEADER :N FILE [WHOSE]
shoot_display() {
    local cookie=$current_row_dir/shot.xauth error
    rm -f "$cookie"
    in_pc timeout 10 cat "/run/lightdm/root/$2" | xauth -f /dev/stdin nlist 2>/dev/null | sed 's/^..../ffff/' |
        XAUTHORITY=$cookie xauth nmerge - 2>/dev/null
    if error=$(timeout 20 nsenter --target "$1" --net env DISPLAY="$2" XAUTHORITY="$cookie" \
                   import -window root "$3" 2>&1); then
        echo "    screenshot of $2${4:+ ($4)}: ${3##*/}"
    else
        echo "    no screenshot of $2: ${error:-import timed out}" | head -n 2
    fi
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

# The row's PC judged, shot if the row failed, and shut down; its journal,
# orbin.log, samples, events, simulator log and boots kept in row_logs.
finish_row() {
    local dir=$current_row_dir kept
    kept=$(row_logs)
    mkdir -p "$kept"
    if [ -f "$dir/events" ]; then # it was started
        note END
        analyse || row_failures+=("a desktop where none may be, or the greeter late")
        [ ${#row_failures[@]} -eq 0 ] || screenshot end
        in_pc journalctl -o short-precise --no-pager >"$kept/journal.txt" 2>&1
        in_pc cat /var/log/orbin/orbin.log >"$kept/orbin.log" 2>&1
    fi
    stop_pc
    unmount_all
    [ -n "$simulator_fd" ] && exec {simulator_fd}>&-
    simulator_fd=
    cp "$dir"/ctl/samples.txt "$dir/ctl/simulator.log" "$dir/events" "$dir/nspawn.log" "$kept/" 2>/dev/null
    [ -f "$dir/boots" ] && cp "$dir/boots" "$kept/"
    rm -rf "$dir"
    current_row_dir=
}
