#include "system/logind.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Logind {
namespace {
// A restart is not worth a frozen client: the bus answers at once or never.
constexpr uint64_t CallTimeoutMicroseconds = 5'000'000;

struct BusUnref
{
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};

// One method call of the manager, with its arguments given as sd-bus types.
template<typename... Arguments>
bool callManager(const char *method, std::string &error, const char *types, Arguments... arguments)
{
    sd_bus *raw = nullptr;
    int status = sd_bus_open_system(&raw);
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    if (status < 0) {
        error = std::string("system bus: ") + std::strerror(-status);
        return false;
    }
    sd_bus_set_method_call_timeout(bus.get(), CallTimeoutMicroseconds);
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    status = sd_bus_call_method(bus.get(), Service, ManagerPath, ManagerInterface, method, &busError, nullptr,
                                types, arguments...);
    if (status < 0) {
        error = busError.message ? busError.message : std::strerror(-status);
        sd_bus_error_free(&busError);
        return false;
    }
    return true;
}
} // namespace

bool requestPowerAction(PowerAction action, std::string &error)
{
    // The argument is "interactive": never wait for a password prompt.
    return callManager(powerActionMethod(action), error, "b", 0);
}

} // namespace Logind
