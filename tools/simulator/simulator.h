#pragma once

#include "link/linkprotocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

struct SimulatorOptions
{
    QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
    quint16 port = 57577;
    bool discovery = true;
    QString script; // empty: commands come from standard input
};

// Plays the café server for one workstation at a time: answers discovery
// datagrams, accepts the client's TCP connection, logs every decoded line, and
// sends the commands it reads (see main.cpp for the command language and the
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

    void log(const QByteArray &event);

    // Network side.
    void readDatagrams();
    void acceptConnections();
    void readClient();
    void clientDisconnected();
    void handleClientLine(const QByteArray &line, LinkProtocol::Next next, QByteArray text);
    // Detaches the current client and closes it; `abort` drops unsent data.
    void closeClient(bool abort);

    // Command side.
    void readInput();
    void endOfInput();
    void runCommands();
    void execute(const QByteArray &line);
    void executeDirective(const QByteArray &line);
    void sendText(const QByteArray &text);
    void sendRaw(const QByteArray &bytes, const QByteArray &shown, const QByteArray &line);
    void pause(Pause what, double seconds);
    void resume();
    void pauseTimedOut();
    void quit(int exitCode);

    SimulatorOptions m_options;
    QUdpSocket *m_udp = nullptr;
    QTcpServer *m_server = nullptr;

    QTcpSocket *m_client = nullptr;
    QByteArray m_clientName;  // address:port, for the log
    LinkProtocol m_protocol; // the current connection's keys and framing

    // Client lines not yet claimed by a .wait (see main.cpp).
    std::deque<QByteArray> m_unclaimed;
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
    QTimer m_pauseTimer;
};
