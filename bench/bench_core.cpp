/*
 * Google Benchmark timings for the link's message coding at 64 and 16384 bytes, and for appending
 * a line to the log file both well below and at its size cap.
 */
#include "core/logfile.h"
#include "link/coding.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run, so results compare across runs.
    QRandomGenerator random(7);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

const QByteArray BenchKey = "3F9A01C7";

void encode(benchmark::State &state)
{
    const QByteArray text = randomBytes(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeMessage(text, BenchKey));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(encode)->Arg(64)->Arg(16384);

void decode(benchmark::State &state)
{
    const QByteArray line = encodeMessage(randomBytes(state.range(0)), BenchKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeMessage(line, BenchKey));
    // Throughput is counted in the message's own bytes rather than the encoded line's, so the
    // encode and decode figures compare.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(decode)->Arg(64)->Arg(16384);

QByteArray benchLogName()
{
    const char *folder = std::getenv("ORBIN_BENCH_DIR");
    // ORBIN_BENCH_DIR picks the folder, /tmp otherwise; the process id keeps concurrent runs
    // apart.
    return QByteArray(folder ? folder : "/tmp") + "/orbin-bench-" + QByteArray::number(::getpid()) + ".log";
}

const QByteArray LogLine = "Connection closed gracefully by the server at 10.0.0.1 port 57577";

// Appends on a log well below the cap: the file is reset now and then so that
// it never reaches it.
void appendBelowCap(benchmark::State &state)
{
    const QByteArray name = benchLogName();
    ::unlink(name.constData());
    int written = 0;
    for (auto _ : state) {
        // On every 500th entry the log is deleted with the clock paused, so appends restart on an
        // empty file.
        if (++written == 500) {
            state.PauseTiming();
            ::unlink(name.constData());
            written = 0;
            state.ResumeTiming();
        }
        if (!logToFile(name, LogLine, LogSizeLimit))
            state.SkipWithError("log write failed");
    }
    ::unlink(name.constData());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(appendBelowCap);

// Appends on a full log: every entry rewrites about 100 KiB.
void appendAtCap(benchmark::State &state)
{
    const QByteArray name = benchLogName();
    QByteArray full;
    // The log is filled with whole lines until it holds at least LogSizeLimit bytes, so the first
    // timed append already meets the cap.
    while (full.size() < LogSizeLimit)
        full += LogLine + "\r\n";
    if (std::FILE *file = std::fopen(name.constData(), "wb")) {
        std::fwrite(full.constData(), 1, size_t(full.size()), file);
        std::fclose(file);
    }
    for (auto _ : state) {
        if (!logToFile(name, LogLine, LogSizeLimit))
            state.SkipWithError("log write failed");
    }
    ::unlink(name.constData());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(appendAtCap);
} // namespace

BENCHMARK_MAIN();
