#pragma once

#include <QObject>
#include <QTimer>

class GuardChannel;
class Workstation;

// What the client tells the guard that started it: alive, locked or not,
// and holding the keyboard while locked, every half second from the event
// loop (so a stopped or hung client falls silent), at once when a grab
// changes, and the link to the server for the guard's status. A client
// whose guard has gone stays on screen 10 s, locked or not, then ends.
class GuardReports : public QObject
{
    Q_OBJECT

public:
    static constexpr int Interval = 500;       // well within the guard's 2 s limit
    static constexpr int OrphanedLife = 10000;

    GuardReports(GuardChannel &channel, Workstation &workstation, QObject *parent = nullptr);

    void start();

private:
    void report();

    GuardChannel &m_channel;
    Workstation &m_workstation;
    QTimer m_reports;
    QTimer m_orphaned;
};
