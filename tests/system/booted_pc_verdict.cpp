// The booted PC's verdict on a row (see verdict.h), for run-booted-pc.sh:
//
//     booted_pc_verdict EVENTS SAMPLES START_MS
//
// Prints the report; exit status 0 when the row holds, 1 when it does not,
// 2 on wrong usage or a file that cannot be read.
#include "verdict.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
bool readWhole(const char *path, std::string &text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: booted_pc_verdict EVENTS SAMPLES START_MS\n");
        return 2;
    }
    std::string events, samples;
    if (!readWhole(argv[1], events) || !readWhole(argv[2], samples)) {
        std::printf("    no samples\n");
        return 2;
    }
    char *end = nullptr;
    const long long start = std::strtoll(argv[3], &end, 10);
    if (!*argv[3] || *end) {
        std::fprintf(stderr, "booted_pc_verdict: START_MS is not a number: %s\n", argv[3]);
        return 2;
    }
    const RowVerdict verdict = judgeRow(events, samples, start);
    std::fputs(verdict.report.c_str(), stdout);
    return verdict.passed ? 0 : 1;
}
