// Bytes from the server, as the link takes them: cut into lines in reads of
// varying size, each line dispatched with the receive key in force (which the
// lines themselves may change), against windows and a machine that only count.

#include "core/cafestate.h"
#include "link/coding.h"
#include "link/dispatcher.h"
#include "link/lineframer.h"
#include "link/linkclient.h"
#include "system/machineactions.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace {
struct CountingClient : LinkClient
{
    void UnlockWorkstation() override { ++calls; }
    void LockWorkstation() override { ++calls; }
    void OfferStart() override { ++calls; }
    void SetTime(const QByteArray &text) override { calls += int(text.size() > 0); }
    void SetPrice(const QByteArray &text) override { calls += int(text.size() > 0); }
    void ShowLimit(const QByteArray &text) override { calls += int(text.size() > 0); }
    void ShowMessageWindow(const QByteArray &text) override { calls += int(text.size() > 0); }
    void CloseProgram() override { ++calls; }
    void ShowStatus(const QByteArray &) override {}
    void HideWaitPanel() override {}
    void HideStartButton() override {}
    int calls = 0;
};

struct CountingMachine : MachineActions
{
    void RunShellCommand(const QByteArray &) override { ++calls; }
    void RebootMachine() override { ++calls; }
    void PowerOffMachine() override { ++calls; }
    int calls = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the read size, as the network would.
    const size_t chunk = 1 + data[0] % 64 * 257;
    ReceiveKey = InitialKey;
    CountingClient client;
    CountingMachine machine;
    LineFramer framer;
    for (size_t at = 1; at < size; at += chunk) {
        framer.append(QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(std::min(chunk, size - at))));
        QByteArray line;
        for (;;) {
            const LineFramer::Take taken = framer.takeLine(line);
            if (taken == LineFramer::Take::TooLong)
                return 0; // the link ends here
            if (taken == LineFramer::Take::NeedMore)
                break;
            if (line.size() > LineFramer::LineLimit)
                __builtin_trap();
            try {
                DispatchCommand(line, client, machine);
            } catch (const EmptyKeyError &) {
                return 0; // the link ends here
            }
        }
        if (framer.buffered() > LineFramer::LineLimit + qsizetype(chunk))
            __builtin_trap(); // the buffer must stay bounded
    }
    return 0;
}
