#pragma once

#include "link/linkprotocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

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

// Reads a clock rate, a price per hour such as "2.50" (at most four decimals,
// at most 100000), into ten-thousandths. False on anything else.
bool parseClockRate(const QByteArray &text, qint64 &rate);

// Plays the café server for the workstations that link to it: answers
// discovery datagrams, accepts their TCP connections, logs every decoded line,
// sends the commands it reads to the PC they address, and counts the open
// sessions when the clock runs (see main.cpp for the command language and the
// log format).
class Simulator : public QObject
{
    Q_OBJECT

public:
    explicit Simulator(const SimulatorOptions &options, QObject *parent = nullptr);
    ~Simulator() override;

    // Binds the sockets and starts reading commands. On failure, returns false
    // with the reason in `error`.
    bool start(QString &error);

signals:
    void finished(int exitCode);

private:
    enum class Pause { None, Sleep, WaitLine, WaitConnect, Quitting };

    // One linked workstation: its connection, keys and session.
    struct Pc
    {
        explicit Pc(qsizetype lineLimit) : protocol(lineLimit) {}

        QTcpSocket *socket = nullptr;
        QHostAddress ip;       // IPv4-mapped addresses as plain IPv4
        QByteArray address;    // address:port, for the log
        QByteArray name;       // from its NAME line; empty until then
        LinkProtocol protocol; // this connection's keys and framing
        bool sessionOpen = false;
        QElapsedTimer sessionTime;
        qint64 lastClockMinute = -1; // the minute the clock last sent
        QTimer clockTimer;
    };

    // Whom a command or a directive is for.
    struct Target
    {
        enum class Kind { Newest, All, Named };
        Kind kind = Kind::Newest;
        QByteArray name; // a PC's name (any case) or its address

        // As written after "@" or ".to": nothing, "all" or a PC.
        static Target named(const QByteArray &name);
    };

    // A client line that no .wait has claimed yet, with who sent it.
    struct ClientLine
    {
        QByteArray text;
        QByteArray name;
        QByteArray address;
        bool fromNewest = false; // sent by the most recently connected PC
    };

    void log(const QByteArray &event);
    void log(const Pc &pc, const QByteArray &event); // with the PC's name when several are linked

    // Network side.
    void readDatagrams();
    void acceptConnections();
    void readClient(QTcpSocket *socket);
    void clientDisconnected(QTcpSocket *socket);
    void handleClientLine(Pc &pc, const QByteArray &line, LinkProtocol::Next next, QByteArray text);
    // Unlinks the PC and closes its connection; `abort` drops unsent data.
    void closeClient(Pc *pc, bool abort);

    // The PCs.
    Pc *pcOf(const QTcpSocket *socket) const;
    Pc *newestPc() const;
    static QByteArray shownName(const Pc &pc);
    // Whether the target takes in the PC of that name and address, the
    // newest linked or not.
    static bool matches(const Target &target, const QByteArray &name, const QByteArray &address, bool newest);
    bool targets(const Target &target, const Pc &pc) const;
    // The PCs a step goes to; logs why there are none, naming `what`.
    QList<Pc *> resolve(const Target &target, const QByteArray &what);
    QByteArray describe(const Target &target) const;
    bool connectWaitOver() const;

    // The session clock.
    void openSession(Pc &pc);
    void endSession(Pc &pc);
    void clockTick(Pc &pc);
    void setClock(qint64 rate);

    // Command side.
    void readInput();
    void endOfInput();
    void runCommands();
    void execute(const QByteArray &line);
    void executeDirective(const QByteArray &line, const Target &target, bool addressed);
    void sendCommand(const QByteArray &text, const Target &target);
    void sendText(const QByteArray &text, const Target &target);
    void sendTo(Pc &pc, const QByteArray &text);
    void sendRaw(const QByteArray &bytes, const QByteArray &shown, const QByteArray &line, const Target &target);
    void listPcs();
    void pause(Pause what, double seconds);
    void resume();
    void pauseTimedOut();
    void quit(int exitCode);

    SimulatorOptions m_options;
    QUdpSocket *m_udp = nullptr;
    QTcpServer *m_server = nullptr;

    // Linked PCs in the order they connected: the newest is the last.
    std::vector<std::unique_ptr<Pc>> m_pcs;
    Target m_selected; // set by .to

    // Client lines not yet claimed by a .wait (see main.cpp).
    std::deque<ClientLine> m_unclaimed;
    qsizetype m_unclaimedBytes = 0;

    int m_inputFd = -1;
    bool m_ownsInputFd = false;
    QSocketNotifier *m_inputNotifier = nullptr;
    QByteArray m_inputPartial;
    bool m_discardingInputLine = false;
    bool m_inputEnded = false;
    bool m_endAnnounced = false;
    std::deque<QByteArray> m_queue;
    bool m_running = false;

    Pause m_pause = Pause::None;
    QByteArray m_waitPrefix;
    Target m_waitTarget;
    QTimer m_pauseTimer;
};
