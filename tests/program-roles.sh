#!/usr/bin/env bash
# Each program does what its folder's name says, and no more, as its binary
# shows: gui-* link the widgets and the others do not; net-* (and gui-net-*)
# hold the server link and the others hold none of it and look up no names.
#
#     program-roles.sh FOLDER=BINARY...     (FOLDER: the program's source folder)
set -uo pipefail

failures=0
fault() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

for pair in "$@"; do
    folder=$(basename "${pair%%=*}")
    binary=${pair#*=}
    needed=$(readelf -d "$binary" | awk '/NEEDED/ { print $NF }') || { fault "$binary cannot be read"; continue; }
    symbols=$(nm -C --defined-only "$binary" 2>/dev/null)
    [ -n "$symbols" ] || { fault "$binary has no symbols to check"; continue; }
    links_link=no
    grep -q 'ServerLink::' <<<"$symbols" && links_link=yes
    looks_up=no
    nm -D --undefined-only "$binary" | grep -qw getaddrinfo && looks_up=yes
    widgets=no
    grep -q 'libQt6Widgets' <<<"$needed" && widgets=yes

    case "$folder" in
        gui-*) [ $widgets = yes ] || fault "$folder/$(basename "$binary") draws, yet does not link the widgets" ;;
        *) [ $widgets = no ] && ! grep -q 'libQt6Gui' <<<"$needed" ||
               fault "$folder/$(basename "$binary") draws nothing, yet links Qt's GUI" ;;
    esac
    case "$folder" in
        net-* | gui-net-*) [ $links_link = yes ] || fault "$folder/$(basename "$binary") holds no server link" ;;
        *) [ $links_link = no ] && [ $looks_up = no ] ||
               fault "$folder/$(basename "$binary") reads no network, yet holds the server link or looks up names" ;;
    esac
done
[ "$failures" -eq 0 ] && echo "every program as its folder says ($# checked)"
[ "$failures" -eq 0 ]
