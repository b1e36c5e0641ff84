#pragma once

#include <string>

// The booted PC's verdict on one row: its samples (booted_pc_sampler's lines,
// "MILLISECONDS :N STATE DETAIL") read against its events ("MILLISECONDS
// KIND ..." as the row noted them: LOGIN, LOGOUT, KILL, REBOOTED, END).
//
// Outside paid time (from the start to a LOGIN, and from 500 ms after a
// LOGOUT or a reboot to the next LOGIN) a sample may show the greeter, the
// session's black cover, a blank screen or no display, never a desktop
// ("open"); after KILL the customer's session may stay. The greeter must be
// back within 3 s of each LOGOUT. LOGIN to the desktop and LOGOUT to the
// greeter are timed. Samples after END are not read.
struct RowVerdict
{
    bool passed = true;
    // Indented lines for the row's report: the counts and times, then what
    // failed, if anything did.
    std::string report;
};

// `start` is the row's start (ms, the samples' clock), for the times shown.
RowVerdict judgeRow(const std::string &events, const std::string &samples, long long start);
