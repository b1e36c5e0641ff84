#pragma once

#include "link/linkprotocol.h"

#include <QHostAddress>
#include <QString>

// What the command line sets; the links, the clock and the command runner
// each read their own fields.
struct SimulatorOptions
{
    QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
    quint16 port = LinkPort;
    bool discovery = true;
    QString script;       // empty: commands come from standard input
    bool verbose = false; // log the keep-alive lines too
    qint64 clockRate = -1; // price per hour in ten-thousandths; negative: no clock
    int clockMinuteMs = 60000;
};
