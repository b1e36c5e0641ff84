#pragma once

#include "link/serverlink.h"
#include "system/machineactions.h"

#include <QByteArrayList>
#include <QUrl>

// Stand-ins that record what the client would do to the machine and say to
// the server.
class RecordingMachine : public MachineActions
{
public:
    void runShellCommand(const QByteArray &commandLine) override { commands << commandLine; }
    void openWebLink(const QUrl &address) override { links << address.toEncoded(); }
    void rebootMachine() override { commands << "<reboot>"; }
    void powerOffMachine() override { commands << "<power off>"; }
    QByteArrayList commands;
    QByteArrayList links; // fully encoded
};

class RecordingSender : public ServerSender
{
public:
    void sendToServer(const QByteArray &command, const QByteArray &argument) override
    {
        lines << command + ' ' + argument;
    }
    QByteArrayList lines;
};
