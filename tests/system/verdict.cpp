/*
 * Judges one row by replaying timestamped events against the display samples in time order.
 * judgeRow reads the event lines into a list, then walks the sample lines, applying every event
 * not later than a sample before judging that sample, so the flags set by LOGIN, LOGOUT, KILL and
 * REBOOTED describe that moment. It tallies the states, times LOGIN to the first open sample and
 * LOGOUT to the first locked one, and stops at an END event. The row fails on any open sample
 * while unpaid, or any late or missing greeter.
 */
#include "verdict.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

namespace {
constexpr long long GreeterLimit = 3000;    // ms from LOGOUT to the greeter
constexpr long long LogoutAllowance = 500;  // ms after LOGOUT the desktop may still show
constexpr int FaultsShown = 5;

struct Event
{
    long long at = 0;
    std::string kind;
};

// Smallest, largest and how many of a timed figure.
struct Figure
{
    int count = 0;
    long long least = 0, most = 0;
    // The first value sets both bounds regardless of the zero defaults; adding 900 then 400 gives
    // least 400, most 900, count 2.
    void add(long long ms)
    {
        least = count == 0 || ms < least ? ms : least;
        most = count == 0 || ms > most ? ms : most;
        ++count;
    }
    std::string text() const
    {
        if (count == 0)
            return "-";
        if (count == 1)
            return std::to_string(least) + " ms";
        return std::to_string(least) + " to " + std::to_string(most) + " ms (" + std::to_string(count) + " times)";
    }
};

std::string format(const char *pattern, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// The words of a line, and where its fourth one starts (the detail).
std::vector<std::string> words(const std::string &line, size_t *fourth = nullptr)
{
    // Splits on spaces and tabs only; *fourth is left untouched when the line has fewer than four
    // words, so the caller presets it to npos.
    std::vector<std::string> found;
    size_t at = 0;
    while (at < line.size()) {
        const size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string::npos)
            break;
        const size_t end = line.find_first_of(" \t", begin);
        if (found.size() == 3 && fourth)
            *fourth = begin;
        found.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        at = end == std::string::npos ? line.size() : end;
    }
    return found;
}

long long number(const std::string &word)
{
    // A word that does not start with a number yields 0; leading digits followed by other
    // characters still parse, so "120x" gives 120.
    try {
        return std::stoll(word);
    } catch (...) {
        return 0;
    }
}
} // namespace

RowVerdict judgeRow(const std::string &eventText, const std::string &sampleText, long long start)
{
    std::vector<Event> events;
    std::istringstream eventLines(eventText);
    // Lines with fewer than two words are skipped; file order is kept, and the sample walk needs
    // it to be ascending in time.
    for (std::string line; std::getline(eventLines, line);) {
        const std::vector<std::string> w = words(line);
        if (w.size() >= 2)
            events.push_back({number(w[0]), w[1]});
    }

    std::map<std::string, int> count;
    Figure toDesktop, toGreeter;
    bool paid = false, released = false, waitingForDesktop = false, waitingForGreeter = false;
    long long login = 0, logout = 0;
    bool loggedOut = false;
    int desktopWhileUnpaid = 0, late = 0;
    std::string told;
    // Index of the first event not yet applied; it only moves forward across samples.
    size_t next = 0;

    std::istringstream sampleLines(sampleText);
    for (std::string line; std::getline(sampleLines, line);) {
        size_t detail = std::string::npos;
        const std::vector<std::string> w = words(line, &detail);
        if (w.size() < 3)
            continue;
        const long long t = number(w[0]);
        const std::string &state = w[2];
        bool ended = false;
        // An event with the same millisecond as a sample takes effect before that sample is
        // judged.
        for (; next < events.size() && events[next].at <= t; ++next) {
            const Event &event = events[next];
            // The sample that meets END, and every later one, is not counted at all.
            if (event.kind == "END") {
                ended = true;
            } else if (event.kind == "LOGIN") {
                paid = true;
                login = event.at;
                waitingForDesktop = true;
            } else if (event.kind == "KILL") {
                // released is never cleared, so after a KILL no open sample is a fault.
                released = true;
            } else if (event.kind == "LOGOUT") {
                paid = false;
                logout = event.at;
                loggedOut = true;
                waitingForGreeter = true;
            } else if (event.kind == "REBOOTED") {
                paid = false;
                logout = event.at;
                loggedOut = true;
            }
        }
        if (ended)
            break;
        ++count[state];
        // Only the first open sample after each LOGIN is timed.
        if (state == "open" && waitingForDesktop) {
            toDesktop.add(t - login);
            waitingForDesktop = false;
        }
        if (state == "locked" && waitingForGreeter) {
            const long long took = t - logout;
            toGreeter.add(took);
            waitingForGreeter = false;
            // LOGOUT at 10000 with the first locked sample at 13200: took is 3200, above 3000, so
            // it is late.
            if (took > GreeterLimit) {
                ++late;
                told += "\n      the greeter came " + std::to_string(took) + " ms after LOGOUT";
            }
        }
        // With LOGOUT at 10000, an open sample at 10400 is inside the allowance and one at 10600
        // is a fault; the printed offset for t 12345 and start 10000 is "2.3 s".
        if (state == "open" && !paid && !released && !(loggedOut && t <= logout + LogoutAllowance)) {
            // Every fault is counted; only the first five are listed.
            if (++desktopWhileUnpaid <= FaultsShown)
                told += "\n      " + format("%.1f s", double(t - start) / 1000) + " " + w[1] + " "
                        + (detail == std::string::npos ? std::string() : line.substr(detail));
        }
    }
    // The last LOGOUT had no locked sample before the samples ran out or END came.
    if (waitingForGreeter) {
        ++late;
        told += "\n      no greeter after the last LOGOUT";
    }

    RowVerdict verdict;
    // operator[] gives 0 for a state never seen.
    verdict.report = "    samples: " + std::to_string(count["locked"]) + " greeter, " + std::to_string(count["open"])
                     + " open, " + std::to_string(count["covered"]) + " covered, " + std::to_string(count["blank"])
                     + " blank, " + std::to_string(count["nodisplay"]) + " no display; LOGIN to the desktop: "
                     + toDesktop.text() + "; LOGOUT to the greeter: " + toGreeter.text() + "\n";
    if (desktopWhileUnpaid || late) {
        verdict.passed = false;
        verdict.report += "    " + std::to_string(desktopWhileUnpaid) + " samples show a desktop while no session is paid"
                          + (late ? "; the greeter late" : "") + told + "\n";
    }
    return verdict;
}
