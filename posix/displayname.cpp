/*
 * Parses an X display name into its display number. It accepts only an empty or "unix" host, one
 * to six digits, and an optional ".screen" made of digits.
 */
#include "posix/displayname.h"

int localDisplayNumber(std::string_view display)
{
    const size_t colon = display.find(':');
    if (colon == std::string_view::npos)
        return -1;
    const std::string_view host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return -1;
    size_t at = colon + 1;
    const size_t first = at;
    int number = 0;
    // At most six digits are taken, so the number stays below a million and cannot overflow; for
    // ":1234567", the seventh digit is neither the end nor '.', so the name is rejected.
    while (at < display.size() && display[at] >= '0' && display[at] <= '9' && at - first < 6)
        number = number * 10 + (display[at++] - '0');
    // No digits after the colon, as in ":" or ":x".
    if (at == first)
        return -1;
    if (at == display.size())
        return number;
    // Only a screen number may follow.
    if (display[at] != '.' || at + 1 == display.size())
        return -1;
    for (size_t i = at + 1; i < display.size(); ++i) {
        if (display[i] < '0' || display[i] > '9')
            return -1;
    }
    return number;
}
