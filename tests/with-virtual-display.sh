#!/usr/bin/env bash
# Runs one command on a display of its own: Xvfb with openbox, stopped after.
set -uo pipefail
. "$(dirname "$0")/../scripts/virtual-display.sh"
start_virtual_display "${VIRTUAL_DISPLAY_SIZE:-1280x1024}" || exit 1
"$@"
exit $?
