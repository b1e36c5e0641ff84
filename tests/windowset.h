#pragma once

#include "core/cafestate.h"
#include "core/f_cafe.h"
#include "link/serverlink.h"
#include "system/machineactions.h"
#include "windows/f_cafeout.h"
#include "windows/f_logout.h"

#include <QByteArrayList>

// Stand-ins that record what the client would do to the machine and say to
// the server.
class RecordingMachine : public MachineActions
{
public:
    void RunShellCommand(const QByteArray &commandLine) override { commands << commandLine; }
    void RebootMachine() override { commands << "<reboot>"; }
    void PowerOffMachine() override { commands << "<power off>"; }
    QByteArrayList commands;
};

class RecordingSender : public ServerSender
{
public:
    void SendToServer(const QByteArray &command, const QByteArray &argument) override
    {
        lines << command + ' ' + argument;
    }
    QByteArrayList lines;
};

// The client's windows wired as the program wires them, with the recorders in
// place of the machine and the server, and a count of the program's attempts
// to end itself. The module state starts afresh with each set.
struct WindowSet
{
    WindowSet()
    {
        ResetCafeState();
        lock.setTerminate([this] { ++terminations; });
    }

    RecordingMachine machine;
    RecordingSender sender;
    ServerLink link;
    Tflogout logout;
    Tfcafeout session{machine, sender, logout};
    Tfcafe lock{link, machine, session, logout};
    int terminations = 0;
};
