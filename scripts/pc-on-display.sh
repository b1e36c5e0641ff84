# Sourced by scripts/run and scripts/demo: the programs a café PC runs, on
# the current display, from a folder of their own. The daemon (its orbin.ini
# and orbin.log in that folder, as beside its program on a PC), the greeter
# in its development mode (the lock shows on this display and only hides
# where LightDM would start the customer's session), and the session window,
# which the guard starts on a PC once the session is open and ends with the
# session a moment after the server's logout: here the log tells when.
#
#     . scripts/pc-on-display.sh
#     start_pc_programs FOLDER [COMMAND-PREFIX...]
#
# FOLDER holds orbin.ini; the programs are copied there from build/. The
# prefix (such as "ip netns exec NAME") runs the daemon, which reads the
# network. Run as any user: the daemon then takes that user's views, and has
# no guard (the server's command lines, restart and power-off wait).
# stop_pc_programs ends them all; it is set to run on exit.

start_pc_programs() {
    PC_FOLDER=$1
    shift
    local program
    for program in orbin-daemon orbin-greeter orbin-session; do
        cp "build/$program" "$PC_FOLDER/$program"
    done
    ln -sfn "$PWD/build/translations" "$PC_FOLDER/translations"
    PC_SOCKET=$PC_FOLDER/views
    local me
    me=$(id -un)
    "$@" "$PC_FOLDER/orbin-daemon" --socket "$PC_SOCKET" --greeter-user "$me" --customer "$me" \
        2>>"$PC_FOLDER/daemon.err" &
    PC_DAEMON=$!
    "$PC_FOLDER/orbin-greeter" --without-display-manager --socket "$PC_SOCKET" --daemon-user "$me" \
        2>>"$PC_FOLDER/greeter.err" &
    PC_GREETER=$!
    follow_sessions &
    PC_SESSIONS=$!
    trap stop_pc_programs EXIT
}

# The guard's part, as far as a display without sessions has one: the
# session window from the log's "LOGIN" on, gone a second after its
# "LOGOUT" (when the guard ends the customer's session on a PC).
follow_sessions() {
    local window='' line
    touch "$PC_FOLDER/orbin.log"
    tail -n 0 -F "$PC_FOLDER/orbin.log" 2>/dev/null | while IFS= read -r line; do
        case "${line%$'\r'}" in
            "LOGIN: the session is open")
                if [ -z "$window" ] || ! kill -0 "$window" 2>/dev/null; then
                    "$PC_FOLDER/orbin-session" --socket "$PC_SOCKET" --daemon-user "$(id -un)" \
                        2>>"$PC_FOLDER/session.err" &
                    window=$!
                fi ;;
            "LOGOUT: the session has ended; the PC is locked")
                if [ -n "$window" ]; then
                    sleep 1
                    kill "$window" 2>/dev/null
                    window=''
                fi ;;
            "KILL: "*) # released: the session goes on without its window
                [ -z "$window" ] || kill "$window" 2>/dev/null
                window='' ;;
        esac
    done
}

stop_pc_programs() {
    kill "${PC_SESSIONS:-}" "${PC_GREETER:-}" "${PC_DAEMON:-}" 2>/dev/null
    pkill -f "^${PC_FOLDER:-/nonexistent}/orbin-session " 2>/dev/null
    pkill -f "^tail -n 0 -F ${PC_FOLDER:-/nonexistent}/orbin.log" 2>/dev/null
    wait 2>/dev/null
    return 0
}
