#pragma once

#include <QByteArray>

class GuardChannel;

// The client's actions on the machine outside its own windows. The windows and
// the dispatcher reach the machine only through this interface, so tests can
// put a recorder in its place.
class MachineActions
{
public:
    virtual ~MachineActions() = default;
    // Runs the line with the system shell and waits for it; the result is ignored.
    virtual void RunShellCommand(const QByteArray &commandLine) = 0;
    // Restarts or powers off the machine. When that is refused, nothing
    // happens and the client carries on.
    virtual void RebootMachine() = 0;
    virtual void PowerOffMachine() = 0;
};

// The real machine: system(), and restart and power-off asked of the guard
// that started the client; without one, of logind (a clean shutdown of every
// service, allowed to the active local session); without that either, the
// kernel's reboot call, which needs CAP_SYS_BOOT.
class SystemMachineActions : public MachineActions
{
public:
    explicit SystemMachineActions(GuardChannel *guard = nullptr) : m_guard(guard) {}

    void RunShellCommand(const QByteArray &commandLine) override;
    void RebootMachine() override;
    void PowerOffMachine() override;

private:
    GuardChannel *m_guard;
};
