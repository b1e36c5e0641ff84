#pragma once

#include "root-guard/commandline.h"

// The guard at work, as `line` asks: the daemon's orders, the customer's
// sessions through logind. Checks the accounts involved, wires the guard to
// its parts and runs; returns the exit status (2 when it cannot start).
int supervise(CommandLine line, int argc, char *argv[]);
