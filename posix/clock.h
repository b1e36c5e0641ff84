#pragma once

#include <cstdint>

// Milliseconds on the clock that only moves forward (not the wall clock,
// which an owner or NTP may set back), from an arbitrary start.
int64_t monotonicMs();
