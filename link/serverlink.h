#pragma once

#include <QByteArray>
#include <QObject>

class QTcpSocket;
class QUdpSocket;

// What the windows may say to the server.
class ServerSender
{
public:
    virtual ~ServerSender() = default;
    // Sends "command argument" as one coded line. Never fails to its caller:
    // while the link is down the line is dropped.
    virtual void SendToServer(const QByteArray &command, const QByteArray &argument) = 0;
};

// The link to the café server: one TCP connection and the UDP listener on
// LinkPort.
class ServerLink : public QObject, public ServerSender
{
    Q_OBJECT

public:
    explicit ServerLink(QObject *parent = nullptr);
    ~ServerLink() override;

    void SendToServer(const QByteArray &command, const QByteArray &argument) override;

    QByteArray host() const { return m_host; }
    void setHost(const QByteArray &host) { m_host = host; }

    // Binds the UDP listener to LinkPort on every local address. Throws when
    // the port cannot be had.
    void StartListening();
    bool isListening() const;

    // Drops the TCP connection, if any.
    void Disconnect();

private:
    QByteArray m_host;
    QTcpSocket *m_tcp;
    QUdpSocket *m_udp;
};
