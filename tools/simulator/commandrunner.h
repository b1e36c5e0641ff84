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

    // The directives for --help, each with its meaning.
    static QByteArray directiveHelp();

signals:
    void finished(int exitCode);

private:
    enum class Pause { None, Sleep, WaitLine, WaitConnect, Quitting };

    // A directive line taken apart for its handler.
    struct DirectiveLine
    {
        QByteArray line;     // as written, after any "@NAME"
        QByteArray name;     // its first word, the dot included
        QByteArray rest;     // all after the first blank, as written
        QByteArrayList args; // the rest's words
        Target target;
    };

    // What a directive acts on: "@NAME" may go before one for PCs only.
    enum class Scope { WholeRun, Pcs };
    // Who it is for, as --help groups them.
    enum class Use { Operator, ClientTests };

    // Every directive, in the order --help lists them.
    struct Directive
    {
        const char *name;
        Scope scope;
        void (CommandRunner::*run)(const DirectiveLine &);
        const char *arguments; // as --help shows them
        const char *meaning;   // for --help; "\n" goes on in the meaning column
        Use use = Use::Operator;
    };
    static const Directive Directives[];
    static const Directive *findDirective(const QByteArray &name);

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
    void sendCommand(const QByteArray &text, const Target &target);
    void sendText(const QByteArray &text, const Target &target);
    void sendRaw(const QByteArray &bytes, const QByteArray &shown, const DirectiveLine &directive);
    void pause(Pause what, double seconds);
    void resume();
    void pauseTimedOut();
    void quit(int exitCode);

    // The directives.
    void badDirective(const DirectiveLine &directive);
    void sleepFor(const DirectiveLine &directive);
    void waitForLine(const DirectiveLine &directive);
    void waitForConnect(const DirectiveLine &directive);
    void sendRawLine(const DirectiveLine &directive);
    void sendRawBytes(const DirectiveLine &directive);
    void sendLongLine(const DirectiveLine &directive);
    void sendUnchecked(const DirectiveLine &directive);
    void closeLinks(const DirectiveLine &directive);
    void setSendKey(const DirectiveLine &directive);
    void selectTarget(const DirectiveLine &directive);
    void listPcs(const DirectiveLine &directive);
    void setClock(const DirectiveLine &directive);
    void quitOnRequest(const DirectiveLine &directive);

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
