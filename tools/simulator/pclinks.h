#pragma once

#include "link/linkprotocol.h"
#include "simulatoroptions.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// Bytes of a PC's NAME that are kept and shown.
inline constexpr qsizetype MaxPcName = 255;

// One linked workstation: its connection and its keys.
struct LinkedPc
{
    explicit LinkedPc(qsizetype lineLimit) : protocol(lineLimit) {}

    QTcpSocket *socket = nullptr;
    QHostAddress ip;       // IPv4-mapped addresses as plain IPv4
    QByteArray address;    // address:port, for the log
    QByteArray name;       // from its NAME line; empty until then
    LinkProtocol protocol; // this connection's keys and framing
};

// The simulator's network side: answers discovery datagrams, accepts the
// workstations' TCP connections, decodes and logs what they send, codes what
// is sent to them. Its signals say what happened on the wire; what the lines
// mean to a session or a waiting script is for the others to decide.
class PcLinks : public QObject
{
    Q_OBJECT

public:
    explicit PcLinks(const SimulatorOptions &options, QObject *parent = nullptr);

    // Binds the TCP port, and the UDP port unless discovery is off. On
    // failure, returns false with the reason in `error`.
    bool listen(QString &error);

    // The linked PCs in the order they connected: the newest is the last.
    const std::vector<std::unique_ptr<LinkedPc>> &pcs() const { return m_pcs; }
    LinkedPc *newest() const;
    // Its name, or its address until it sent one.
    static QByteArray shownName(const LinkedPc &pc);

    // Logs an event of this PC's, with its name when several are linked.
    void log(const LinkedPc &pc, const QByteArray &event) const;

    // Codes the text with the PC's send key and sends it.
    void send(LinkedPc &pc, const QByteArray &text);
    // Sends the bytes as they are; `shown` is what the log says of them.
    void sendRaw(LinkedPc &pc, const QByteArray &bytes, const QByteArray &shown);
    // Closes the PC's connection from this side; what is queued still goes out.
    void close(LinkedPc *pc);
    // Closes every connection, waiting a while for what is queued to go out.
    void closeAll();

signals:
    void linked(LinkedPc *pc);
    void lineReceived(LinkedPc *pc, const QByteArray &text);
    // A text went out coded (raw bytes do not count).
    void sent(LinkedPc *pc, const QByteArray &text);
    // The PC is about to be forgotten: its connection ended or was replaced.
    void unlinking(LinkedPc *pc);

private:
    void readDatagrams();
    void acceptConnections();
    void readClient(QTcpSocket *socket);
    void clientDisconnected(QTcpSocket *socket);
    void handleClientLine(LinkedPc &pc, const QByteArray &line, LinkProtocol::Next next, QByteArray text);
    // Unlinks the PC and closes its connection; `abort` drops unsent data.
    void drop(LinkedPc *pc, bool abort);
    LinkedPc *pcOf(const QTcpSocket *socket) const;
    // The event as logged while `linkedCount` PCs are linked.
    static QByteArray tagged(const LinkedPc &pc, const QByteArray &event, size_t linkedCount);

    SimulatorOptions m_options;
    QUdpSocket *m_udp = nullptr;
    QTcpServer *m_server = nullptr;
    std::vector<std::unique_ptr<LinkedPc>> m_pcs;
};
