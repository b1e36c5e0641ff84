#pragma once

#include "link/serverlink.h"
#include "system/machineactions.h"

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
