#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

class GuardChannel;
class QUrl;

// The client's actions on the machine outside its own windows. The windows and
// the dispatcher reach the machine only through this interface, so tests can
// put a recorder in its place.
class MachineActions
{
public:
    virtual ~MachineActions() = default;
    // Has the line run with the system shell and returns at once, never
    // waiting for it; lines run one after another in the order given, and
    // their results are ignored. An empty line runs nothing.
    virtual void runShellCommand(const QByteArray &commandLine) = 0;
    // Opens a web address in the desktop user's browser, as one argument,
    // never as a shell line.
    virtual void openWebLink(const QUrl &address) = 0;
    // Restarts or powers off the machine. When that is refused, nothing
    // happens and the client carries on.
    virtual void rebootMachine() = 0;
    virtual void powerOffMachine() = 0;
};

// The real machine. With a guard, what must run as the desktop's user (shell
// lines, the web link) goes to the guard, which runs it in the customer's
// session; the client, a user of its own then, never runs it itself, not even
// when the guard cannot take it. Without a guard (the client started by
// hand), the client runs the lines with /bin/sh itself and hands the link to
// `openLocally`. Restart and power-off are asked of the guard; without one,
// of logind (a clean shutdown of every service, allowed to the active local
// session); without that either, of the kernel's reboot call, which needs
// CAP_SYS_BOOT. What is not carried out is written to the log.
class SystemMachineActions : public MachineActions
{
public:
    using LinkOpener = std::function<void(const QUrl &)>;

    // Lines that may wait, without a guard, for the one that runs; more are
    // dropped.
    static constexpr int MaxWaitingLines = 100;

    explicit SystemMachineActions(GuardChannel *guard = nullptr, LinkOpener openLocally = {});
    ~SystemMachineActions() override;
    SystemMachineActions(const SystemMachineActions &) = delete;
    SystemMachineActions &operator=(const SystemMachineActions &) = delete;

    void runShellCommand(const QByteArray &commandLine) override;
    void openWebLink(const QUrl &address) override;
    void rebootMachine() override;
    void powerOffMachine() override;

private:
    class LocalShell;

    GuardChannel *m_guard;
    LinkOpener m_openLocally;
    std::unique_ptr<LocalShell> m_shell; // made at the first line run here
};
