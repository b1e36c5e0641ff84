#pragma once

#include <QByteArray>

// The client's actions on the machine outside its own windows. The windows and
// the dispatcher reach the machine only through this interface, so tests can
// put a recorder in its place.
class MachineActions
{
public:
    virtual ~MachineActions() = default;
    // Runs the line with the system shell and waits for it; the result is ignored.
    virtual void RunShellCommand(const QByteArray &commandLine) = 0;
    // Restarts or powers off at once, without shutting anything down. When the
    // kernel refuses, nothing happens and the client carries on.
    virtual void RebootMachine() = 0;
    virtual void PowerOffMachine() = 0;
};

// The real machine: system() and reboot().
class SystemMachineActions : public MachineActions
{
public:
    void RunShellCommand(const QByteArray &commandLine) override;
    void RebootMachine() override;
    void PowerOffMachine() override;
};
