#pragma once

#include "commandinput.h"
#include "simulatoroptions.h"
#include "target.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <deque>

class PcLinks;
class SessionClock;
struct LinkedPc;

// Runs the command lines one after the other: a command is coded and sent to
// the PCs it is for, a directive pauses the run, waits for a PC or a line,
// chooses the PCs, sends bytes as they are or sets the clock (see main.cpp
// for the language).
class CommandRunner : public QObject
{
    Q_OBJECT

public:
    CommandRunner(const SimulatorOptions &options, PcLinks &links, SessionClock &clock,
                  QObject *parent = nullptr);

    // Binds the ports, opens the script and starts reading commands. On
    // failure, returns false with the reason in `error`.
    bool start(QString &error);

signals:
    void finished(int exitCode);

private:
    enum class Pause { None, Sleep, WaitLine, WaitConnect, Quitting };

    // A client line that no .wait has claimed yet, with who sent it.
    struct ClientLine
    {
        QByteArray text;
        QByteArray name;
        QByteArray address;
        bool fromNewest = false; // sent by the most recently connected PC
    };

    // What the links report.
    void pcLinked();
    void lineReceived(LinkedPc *pc, const QByteArray &text);
    bool connectWaitOver() const;
    void forgetUnclaimed();

    void runCommands();
    void execute(const QByteArray &line);
    void executeDirective(const QByteArray &line, const Target &target, bool addressed);
    void sendCommand(const QByteArray &text, const Target &target);
    void sendText(const QByteArray &text, const Target &target);
    void sendRaw(const QByteArray &bytes, const QByteArray &shown, const QByteArray &line, const Target &target);
    void listPcs();
    void pause(Pause what, double seconds);
    void resume();
    void pauseTimedOut();
    void quit(int exitCode);

    SimulatorOptions m_options;
    PcLinks &m_links;
    SessionClock &m_clock;
    CommandInput m_input;
    bool m_running = false;
    bool m_endAnnounced = false;
    Target m_selected; // set by .to

    // Client lines not yet claimed by a .wait (see main.cpp).
    std::deque<ClientLine> m_unclaimed;
    qsizetype m_unclaimedBytes = 0;

    Pause m_pause = Pause::None;
    QByteArray m_waitPrefix;
    Target m_waitTarget;
    QTimer m_pauseTimer;
};
