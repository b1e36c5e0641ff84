# Sourced by the scripts that need an X display where there is none: starts
# Xvfb on a free display number and openbox on it, and stops both on exit.
# Usage: . scripts/virtual-display.sh; start_virtual_display [WIDTHxHEIGHT]

start_virtual_display() {
    local size=${1:-1280x1024}
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$fifo" 2>/dev/null &
    VIRTUAL_XVFB_PID=$!
    local number
    read -r -t 20 number <"$fifo" || { echo "Xvfb did not start" >&2; rm -f "$fifo"; return 1; }
    rm -f "$fifo"
    export DISPLAY=":$number"
    openbox >/dev/null 2>&1 &
    VIRTUAL_WM_PID=$!
    # Wait until the window manager owns the screen.
    for _ in $(seq 50); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    trap stop_virtual_display EXIT
}

stop_virtual_display() {
    [ -n "${VIRTUAL_WM_PID:-}" ] && kill "$VIRTUAL_WM_PID" 2>/dev/null
    [ -n "${VIRTUAL_XVFB_PID:-}" ] && kill "$VIRTUAL_XVFB_PID" 2>/dev/null
    wait 2>/dev/null || true
}
