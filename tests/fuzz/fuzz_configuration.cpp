// orbin.ini with any content: read to the end without fault, and every value
// that reaches the windows is one the file holds.

#include "core/cafestate.h"
#include "core/configuration.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

namespace {
// Traps on any text that reaches the windows but does not occur in the file; flags and looks are
// not checked.
struct CheckingTarget : ConfigurationTarget
{
    explicit CheckingTarget(const QByteArray &file) : file(file) {}
    void check(const QByteArray &value)
    {
        if (!file.contains(value))
            __builtin_trap();
    }
    void loadBackground(const QByteArray &fileName) override { check(fileName); }
    void setLogoutEnabled(bool) override {}
    void setLinkText(const QByteArray &text) override { check(text); }
    void setTimeRowVisible(bool) override {}
    void setPriceRowVisible(bool) override {}
    void setLimitRowVisible(bool) override {}
    void setCafeName(const QByteArray &name) override { check(name); }
    void setLook(Look) override {}
    void loadLogo(const QByteArray &fileName) override { check(fileName); }
    // Held by reference, so the buffer it is built from must outlive the target.
    const QByteArray &file;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer device(&content);
    device.open(QIODevice::ReadOnly);
    CafeState state;
    // Values are looked for in a copy without carriage returns, while the device still reads the
    // original bytes.
    QByteArray withoutCr = content;
    withoutCr.replace('\r', QByteArray());
    CheckingTarget target(withoutCr);
    applyConfiguration(device, state, target);
    // The host and the four command lines left in the state must come from the file as well.
    for (const QByteArray *value : {&state.serverHost, &state.onLoginCommand, &state.onLogoutCommand, &state.onUndoCommand, &state.onPayCommand})
        target.check(*value);
    return 0;
}
