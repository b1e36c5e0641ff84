#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/texthelpers.h"
#include "link/coding.h"
#include "link/dispatcher.h"
#include "link/lineframer.h"
#include "link/linkprotocol.h"
#include "link/serverlink.h"
#include "link/sockets.h"
#include "testkit.h"
#include "testkit_network.h"

#include <QMetaEnum>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>

namespace {
// A command as the tests write it: the enumerator's name, a blank, the argument.
QByteArray commandText(Server::Command command, const QByteArray &argument)
{
    return QByteArray(QMetaEnum::fromType<Server::Command>().valueToKey(int(command))) + ' ' + argument;
}

// Records what the link reports, in order: "connected" and "offline" for its
// state, a command as commandText() writes it. A KILL ends the link at once,
// as the lock window's closeProgram does.
class LinkRecorder
{
public:
    void watch(ServerLink &link)
    {
        QObject::connect(&link, &ServerLink::stateChanged, [this](ServerLink::State state) {
            const QByteArray now = state == ServerLink::State::Connected ? "connected" : "offline";
            if (calls.isEmpty() || calls.last() != now)
                calls << now;
        });
        QObject::connect(&link, &ServerLink::commandReceived,
                         [this, &link](Server::Command command, const QByteArray &argument) {
                             calls << commandText(command, argument);
                             if (command == Server::Command::Kill)
                                 link.disconnectFromServer();
                         });
    }

    QByteArrayList calls;
};

// The test's two loopback hosts: the client listens on the first, the fake
// server on the second; nothing leaves the machine.
const QHostAddress ClientHost(QStringLiteral("127.0.0.1"));
const QHostAddress ServerAddress(QStringLiteral("127.0.0.2"));
const QHostAddress MarkerAddress(QStringLiteral("127.0.0.3"));

// The server's side of one connection, through the same protocol object as the
// client's: decodes what the client sends with the keys the client announces,
// and codes what it sends with its own.
class FakeServer
{
public:
    explicit FakeServer(quint16 port)
    {
        tcp.listen(ServerAddress, port);
        udp.bind(ServerAddress, port);
    }

    // Waits with the event loop running, so the client can make progress.
    bool accept(int timeout = 3000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!tcp.hasPendingConnections() && clock.elapsed() < timeout)
            QTest::qWait(5);
        if (!tcp.hasPendingConnections())
            return false;
        client.reset(tcp.nextPendingConnection());
        protocol = LinkProtocol();
        return true;
    }

    // The next line from the client, decoded; empty when none comes in time.
    QByteArray nextLine(int timeout = 3000)
    {
        if (!client)
            return {};
        QElapsedTimer clock;
        clock.start();
        while (!client->canReadLine() && clock.elapsed() < timeout)
            QTest::qWait(5);
        if (!client->canReadLine())
            return {};
        const QByteArray raw = client->readLine();
        rawLines << raw;
        protocol.append(raw);
        QByteArray text;
        return protocol.next(text) == LinkProtocol::Next::Message ? text : QByteArray();
    }

    void send(const QByteArray &text) { client->write(protocol.encode(text)); }

    void sendRaw(const QByteArray &bytes) { client->write(bytes); }

    QTcpServer tcp;
    QUdpSocket udp;
    std::unique_ptr<QTcpSocket> client;
    LinkProtocol protocol;
    QByteArrayList rawLines;
};
} // namespace

class TestLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void framing_data();
    void framing();
    void framingAcrossReads();
    void dispatch_data();
    void dispatch();
    void keySwitchingOnBothSides();

    void searchesThenConnectsAtOnceOnAnswer();
    void handshakeAndKeepAlive();
    void linesPerformedInOrderEvenWhenServerClosesRightAfter();
    void overlongLineEndsLink_data();
    void overlongLineEndsLink();
    void configuredServerReconnectsAndIgnoresDatagrams();
    void linkEndsAndLogsWhy_data();
    void linkEndsAndLogsWhy();
    void sameFailureLoggedOnce();
    void noSecondAttemptWhileConnecting();
    void killEndsLinkBeforeFurtherLines();
    void relayRequests_data();
    void relayRequests();
    void sendingWhileDownDropsLine();
    void listensOnceThePortIsFree();
    void namesLookedUpOffTheEventLoop();

private:
    void makeLink(int tickMs = 60000);
    void connectViaAnswer();
    bool datagramsHandled(quint16 clientPort);

    ProgramFolder m_folder;
    quint16 m_port = 0;
    CafeState m_state;
    LinkRecorder m_client;
    std::unique_ptr<ServerLink> m_link;
    std::unique_ptr<FakeServer> m_server;
};

void TestLink::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

void TestLink::init()
{
    m_state = CafeState();
    m_folder.removeLog();
    m_client.calls.clear();
    m_port = freePort();
    m_server = std::make_unique<FakeServer>(m_port);
}

void TestLink::cleanup()
{
    m_link.reset();
    m_server.reset();
}

void TestLink::makeLink(int tickMs)
{
    LinkSettings settings;
    settings.tickMs = tickMs;
    settings.connectTimeoutMs = 3000;
    settings.port = m_port;
    settings.listenAddress = Ipv4Address{ClientHost.toIPv4Address()};
    settings.broadcastAddress = Ipv4Address{ServerAddress.toIPv4Address()}; // tests never leave loopback
    m_link = std::make_unique<ServerLink>(m_state, settings);
    m_client.watch(*m_link);
}

// Search, answer, accept, and read the two handshake lines.
void TestLink::connectViaAnswer()
{
    m_link->step();
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    const QNetworkDatagram search = m_server->udp.receiveDatagram();
    QCOMPARE(search.data(), QByteArray("*"));
    m_server->udp.writeDatagram("@", search.senderAddress(), quint16(search.senderPort()));
    QVERIFY(m_server->accept());
    QTRY_COMPARE(m_link->state(), ServerLink::State::Connected);
    QVERIFY(m_server->nextLine().startsWith("XHKEY "));
    QVERIFY(m_server->nextLine().startsWith("NAME "));
}

// The link handles datagrams in order: once a relay request sent after the
// others has been served to the marker host, the others have been handled.
bool TestLink::datagramsHandled(quint16 clientPort)
{
    QUdpSocket marker;
    if (!marker.bind(MarkerAddress, m_port))
        return false;
    m_server->udp.writeDatagram("#\r\n" + MarkerAddress.toString().toLatin1() + "\r\n", ClientHost, clientPort);
    QElapsedTimer clock;
    clock.start();
    while (!marker.hasPendingDatagrams() && clock.elapsed() < 3000)
        QTest::qWait(5);
    return marker.hasPendingDatagrams() && marker.receiveDatagram().data() == "&";
}

void TestLink::framing_data()
{
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<bool>("tooLong");

    const QByteArray limit(LineFramer::LineLimit, 'A');
    QTest::newRow("lf and crlf") << QByteArray("a\nb\r\n\n") << QByteArrayList{"a", "b", ""} << false;
    QTest::newRow("only the last cr goes") << QByteArray("a\r\r\n") << QByteArrayList{"a\r"} << false;
    QTest::newRow("tail waits") << QByteArray("a\npartial") << QByteArrayList{"a"} << false;
    QTest::newRow("16384 before lf") << limit + "\n" << QByteArrayList{limit} << false;
    QTest::newRow("16384 with its cr") << limit.left(16383) + "\r\n" << QByteArrayList{limit.left(16383)} << false;
    QTest::newRow("16385 before lf") << limit + "A\n" << QByteArrayList() << true;
    QTest::newRow("16385 with its cr") << limit + "\r\n" << QByteArrayList() << true;
    QTest::newRow("16384 waiting") << limit << QByteArrayList() << false;
    QTest::newRow("16385 waiting") << limit + "A" << QByteArrayList() << true;
    QTest::newRow("good line then long one") << QByteArray("ok\n") + limit + "AA\n" << QByteArrayList{"ok"} << true;
}

void TestLink::framing()
{
    QFETCH(QByteArray, received);
    LineFramer framer;
    framer.append(received);
    QByteArrayList lines;
    QByteArray line;
    LineFramer::Take taken;
    while ((taken = framer.takeLine(line)) == LineFramer::Take::Line)
        lines << line;
    QTEST(lines, "lines");
    QTEST(taken == LineFramer::Take::TooLong, "tooLong");
}

void TestLink::framingAcrossReads()
{
    LineFramer framer;
    QByteArrayList lines;
    QByteArray line;
    const QByteArray stream = "first\r\nsecond\nthird\r\n";
    for (char byte : stream) { // one byte per read
        framer.append(QByteArray(1, byte));
        while (framer.takeLine(line) == LineFramer::Take::Line)
            lines << line;
    }
    QCOMPARE(lines, (QByteArrayList{"first", "second", "third"}));
    QCOMPARE(framer.buffered(), 0);

    // Many reads of full lines keep the buffer small.
    for (int i = 0; i < 10000; ++i) {
        framer.append("0123456789\n");
        QCOMPARE(framer.takeLine(line), LineFramer::Take::Line);
    }
    QCOMPARE(framer.buffered(), 0);
}

void TestLink::dispatch_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("command"); // commandText(), empty for none

    QTest::newRow("LOGIN") << QByteArray("LOGIN") << QByteArray("Login ");
    QTest::newRow("LOGIN with argument") << QByteArray("LOGIN now please") << QByteArray("Login now please");
    QTest::newRow("LOGIN blank CR") << QByteArray("LOGIN \r") << QByteArray("Login ");
    QTest::newRow("LOGIN CR") << QByteArray("LOGIN\r") << QByteArray();
    QTest::newRow("lower case") << QByteArray("login") << QByteArray();
    QTest::newRow("leading blank") << QByteArray(" LOGIN") << QByteArray();
    QTest::newRow("unknown word") << QByteArray("HELLO there") << QByteArray();
    QTest::newRow("key change is the protocol's") << QByteArray("XHKEY Sesame") << QByteArray();
    QTest::newRow("LOGOUT") << QByteArray("LOGOUT") << QByteArray("Logout ");
    QTest::newRow("PAY") << QByteArray("PAY") << QByteArray("Pay ");
    QTest::newRow("ONLOGIN") << QByteArray("ONLOGIN") << QByteArray("OnLogin ");
    QTest::newRow("ONLOGOUT") << QByteArray("ONLOGOUT x") << QByteArray("OnLogout x");
    QTest::newRow("ONUNDO") << QByteArray("ONUNDO") << QByteArray("OnUndo ");
    QTest::newRow("ONPAY") << QByteArray("ONPAY") << QByteArray("OnPay ");
    QTest::newRow("TIME") << QByteArray("TIME 00:12") << QByteArray("Time 00:12");
    QTest::newRow("TIME alone") << QByteArray("TIME") << QByteArray("Time ");
    QTest::newRow("LIMIT") << QByteArray("LIMIT  2:00 ") << QByteArray("Limit 2:00");
    QTest::newRow("PRICE") << QByteArray("PRICE <b>3</b>") << QByteArray("Price <b>3</b>");
    QTest::newRow("REBOOT with argument") << QByteArray("REBOOT now") << QByteArray("Reboot now");
    QTest::newRow("SHUTDOWN") << QByteArray("SHUTDOWN") << QByteArray("Shutdown ");
    QTest::newRow("KILL") << QByteArray("KILL") << QByteArray("Kill ");
    QTest::newRow("MESSAGE") << QByteArray("MESSAGE Desk\r\nHi\0there", 22)
                             << QByteArray("Message Desk\r\nHi\0there", 22);
    QTest::newRow("PASSWORD") << QByteArray("PASSWORD s3cret") << QByteArray("Password s3cret");
}

// A line of the server through one connection's protocol to the command it
// names, as the link takes it.
void TestLink::dispatch()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, command);
    LinkProtocol protocol;
    protocol.append(encodeMessage(text, InitialKey) + "\r\n");
    QByteArray message;
    QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
    QCOMPARE(message, text);
    QByteArray word;
    QByteArray argument;
    splitCommand(message, word, argument);
    const std::optional<Server::Command> found = dispatchCommand(word);
    QCOMPARE(found ? commandText(*found, argument) : QByteArray(), command);

    // Lines that decode to nothing usable name no command.
    for (const QByteArray &garbage : {QByteArray("ABC"), QByteArray("ZZZZ"), QByteArray("\x01\xff"), QByteArray()}) {
        protocol.append(garbage + "\n");
        QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
        splitCommand(message, word, argument);
        QVERIFY(!dispatchCommand(word));
    }
    QCOMPARE(protocol.next(message), LinkProtocol::Next::NeedMore);
}

void TestLink::keySwitchingOnBothSides()
{
    // The peer's XHKEY switches the receive key from its next line on.
    LinkProtocol protocol;
    protocol.append(encodeMessage("XHKEY Sesame", InitialKey) + "\r\n" + encodeMessage("PAY", InitialKey)
                    + "\r\n" + encodeMessage("PAY", "Sesame") + "\r\n");
    QByteArray message;
    QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
    QCOMPARE(message, QByteArray("XHKEY Sesame"));
    QCOMPARE(protocol.receiveKey(), QByteArray("Sesame"));
    QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
    QVERIFY(message != "PAY"); // the old key: noise
    QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
    QCOMPARE(message, QByteArray("PAY"));

    // Our own XHKEY goes under the old key and switches the send key after it.
    QCOMPARE(protocol.encode("XHKEY 0A1B2C3D"), encodeMessage("XHKEY 0A1B2C3D", InitialKey) + "\r\n");
    QCOMPARE(protocol.sendKey(), QByteArray("0A1B2C3D"));
    QCOMPARE(protocol.encode("ECHO "), encodeMessage("ECHO ", "0A1B2C3D") + "\r\n");
    QCOMPARE(protocol.receiveKey(), QByteArray("Sesame")); // each direction its own

    // A new connection starts both anew.
    protocol = LinkProtocol();
    QCOMPARE(protocol.sendKey(), InitialKey);
    QCOMPARE(protocol.receiveKey(), InitialKey);

    // An empty key set by the peer: the next non-empty line cannot be read.
    protocol.append(encodeMessage("XHKEY ", InitialKey) + "\r\n00\r\n");
    QCOMPARE(protocol.next(message), LinkProtocol::Next::Message);
    QCOMPARE(protocol.next(message), LinkProtocol::Next::EmptyKey);
}

// Each way a link ends on its own: the client goes back to searching, says
// it is offline, and the log says why, with the server's address. A link
// that was up says so first.
void TestLink::linkEndsAndLogsWhy_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<QByteArrayList>("logged");
    QTest::newRow("server sets an empty key")
        << QByteArray("empty key")
        << QByteArrayList{"\r\nLink up: connected to the server at 127.0.0.2:PORT\r\n",
                          "\r\nLink down: the server at 127.0.0.2:PORT: Empty key\r\n"};
    QTest::newRow("nobody listens")
        << QByteArray("refused")
        << QByteArrayList{"\r\nNo link to the server at 127.0.0.2:PORT: Connection refused\r\n"};
    // A name that cannot be a host name fails without asking any resolver.
    QTest::newRow("host not found")
        << QByteArray("cafe..server")
        << QByteArrayList{"\r\nNo link to the server at cafe..server:PORT: Host not found\r\n"};
}

void TestLink::linkEndsAndLogsWhy()
{
    QFETCH(QByteArray, how);
    QFETCH(QByteArrayList, logged);
    makeLink();
    if (how == "empty key") {
        connectViaAnswer();
        m_server->send("XHKEY ");
        m_server->sendRaw(encodeMessage("PAY", InitialKey) + "\r\n"); // any non-empty line
    } else {
        if (how == "refused")
            m_server->tcp.close();
        m_link->setHost(how == "refused" ? QByteArray("127.0.0.2") : how);
        m_link->step();
    }
    QTRY_COMPARE(m_link->state(), ServerLink::State::Searching);
    for (QByteArray entry : logged) {
        entry.replace("PORT", QByteArray::number(m_port));
        QTRY_VERIFY2(logContents().contains(entry), logContents().constData());
    }
    QCOMPARE(m_client.calls.last(), QByteArray("offline"));
    QVERIFY(m_link->host().isEmpty()); // found again by the search
}

// A server that stays away fails every attempt alike: the log has it once,
// and again only after the link has been up in between.
void TestLink::sameFailureLoggedOnce()
{
    m_server->tcp.close();
    m_state.serverHost = "127.0.0.2";
    makeLink();
    const QByteArray entry = "\r\nNo link to the server at 127.0.0.2:" + QByteArray::number(m_port)
                             + ": Connection refused\r\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_link->setHost("127.0.0.2");
        m_link->step();
        QTRY_COMPARE(m_link->state(), ServerLink::State::HostKnown);
    }
    QCOMPARE(logContents().count(entry), 1);

    QVERIFY(m_server->tcp.listen(ServerAddress, m_port));
    m_link->step();
    QVERIFY(m_server->accept());
    QTRY_COMPARE(m_link->state(), ServerLink::State::Connected);
    m_server->tcp.close();
    m_server->client->abort();
    QTRY_COMPARE(m_link->state(), ServerLink::State::HostKnown);
    m_link->step();
    QTRY_COMPARE(logContents().count(entry), 2);
}

void TestLink::searchesThenConnectsAtOnceOnAnswer()
{
    makeLink(60000); // no tick of its own during the test
    QCOMPARE(m_link->state(), ServerLink::State::Searching);
    m_link->step();
    m_link->step();
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    const QNetworkDatagram first = m_server->udp.receiveDatagram();
    QCOMPARE(first.data(), QByteArray("*"));
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    QCOMPARE(m_server->udp.receiveDatagram().data(), QByteArray("*"));

    // Near misses are not answers.
    for (const QByteArray &notAnswer : {QByteArray("@\r\n"), QByteArray("@@"), QByteArray("&"), QByteArray("*")})
        m_server->udp.writeDatagram(notAnswer, first.senderAddress(), quint16(first.senderPort()));
    QVERIFY(datagramsHandled(quint16(first.senderPort())));
    QCOMPARE(m_link->state(), ServerLink::State::Searching);

    m_server->udp.writeDatagram("@", first.senderAddress(), quint16(first.senderPort()));
    QVERIFY(m_server->accept()); // without another tick
    QCOMPARE(m_link->host(), QByteArray("127.0.0.2"));
    QVERIFY(logContents().contains("\r\nServer IP: 127.0.0.2\r\n"));
}

void TestLink::handshakeAndKeepAlive()
{
    makeLink(100);
    QSignalSpy states(m_link.get(), &ServerLink::stateChanged);
    m_link->start();
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    const QNetworkDatagram search = m_server->udp.receiveDatagram();
    m_server->udp.writeDatagram("@", search.senderAddress(), quint16(search.senderPort()));
    QVERIFY(m_server->accept());
    QTRY_COMPARE(states.count(), 3);
    QCOMPARE(states[0][0].value<ServerLink::State>(), ServerLink::State::HostKnown);
    QCOMPARE(states[1][0].value<ServerLink::State>(), ServerLink::State::Connecting);
    QCOMPARE(states[2][0].value<ServerLink::State>(), ServerLink::State::Connected);

    const QByteArray xhkey = m_server->nextLine();
    QCOMPARE(m_server->rawLines.last().size(), 28 + 2); // 14 bytes under "Tova", CR LF
    QVERIFY(m_server->rawLines.last().endsWith("\r\n"));
    const QByteArray key = xhkey.mid(6);
    QCOMPARE(key.size(), 8);
    QCOMPARE(m_server->nextLine(), "NAME " + QSysInfo::machineHostName().toLocal8Bit());
    QCOMPARE(ServerLink::hostName(), QSysInfo::machineHostName().toLocal8Bit());
    QCOMPARE(m_client.calls, (QByteArrayList{"offline", "connected"}));

    QCOMPARE(m_server->nextLine(), QByteArray("ECHO "));
    QCOMPARE(m_server->nextLine(), QByteArray("ECHO "));

    m_link->sendToServer("LOGINREQ", QByteArray());
    QByteArray line;
    while ((line = m_server->nextLine()) == "ECHO ") {}
    QCOMPARE(line, QByteArray("LOGINREQ "));
    QCOMPARE(m_server->rawLines.last().size(), 18 + 2);
}

void TestLink::linesPerformedInOrderEvenWhenServerClosesRightAfter()
{
    makeLink();
    connectViaAnswer();
    QSignalSpy commands(m_link.get(), &ServerLink::commandReceived);
    m_server->send("PAY");
    m_server->send("TIME 00:01");
    m_server->send("XHKEY 0A1B2C3D");
    m_server->send("PRICE 1.20");
    m_server->send("LOGIN");
    m_server->client->flush();
    m_server->client->close();
    QTRY_COMPARE(m_link->state(), ServerLink::State::Searching);
    QCOMPARE(m_client.calls, (QByteArrayList{"offline", "connected", "Pay ", "Time 00:01", "Price 1.20",
                                             "Login ", "offline"}));
    QCOMPARE(commands.count(), 4);
    QCOMPARE(commands[1][0].value<Server::Command>(), Server::Command::Time);
    QCOMPARE(commands[1][1].toByteArray(), QByteArray("00:01"));
    QVERIFY(m_link->host().isEmpty()); // found again by search
    QVERIFY(logContents().contains("The remote host closed the connection"));
}

void TestLink::overlongLineEndsLink_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("ends");
    QTest::newRow("16384 hex digits") << QByteArray(16384, 'A') + "\n" << false;
    QTest::newRow("16385 hex digits") << QByteArray(16385, 'A') + "\n" << true;
    QTest::newRow("16385 without lf") << QByteArray(16385, 'A') << true;
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\x80\r\n\x01\x02\n", 8) << false;
}

void TestLink::overlongLineEndsLink()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, ends);
    makeLink();
    connectViaAnswer();
    m_server->sendRaw(raw);
    m_server->send("PAY");
    if (ends) {
        QTRY_COMPARE(m_link->state(), ServerLink::State::Searching);
        QVERIFY(logContents().contains(": Line too long\r\n"));
        QVERIFY(!m_client.calls.contains("Pay "));
    } else {
        QTRY_VERIFY(m_client.calls.contains("Pay "));
        QCOMPARE(m_link->state(), ServerLink::State::Connected);
    }
}

void TestLink::configuredServerReconnectsAndIgnoresDatagrams()
{
    m_state.serverHost = "127.0.0.2";
    makeLink(100);
    m_link->setHost(m_state.serverHost);
    QCOMPARE(m_link->state(), ServerLink::State::HostKnown);
    m_link->start();
    QVERIFY(m_server->accept());
    QVERIFY(m_server->nextLine().startsWith("XHKEY "));
    QVERIFY(!m_server->udp.hasPendingDatagrams()); // no search with a configured server

    m_server->client->close();
    QTRY_COMPARE(m_client.calls.last(), QByteArray("offline"));
    QCOMPARE(m_link->host(), QByteArray("127.0.0.2"));
    QVERIFY(m_server->accept()); // the next tick connects again
    QCOMPARE(m_server->nextLine().size(), 6 + 8); // a fresh 8-digit key
    QVERIFY(m_server->nextLine().startsWith("NAME "));
    // Two more ticks, seen as keep-alives, and still no search.
    QCOMPARE(m_server->nextLine(), QByteArray("ECHO "));
    QCOMPARE(m_server->nextLine(), QByteArray("ECHO "));
    QVERIFY(!m_server->udp.hasPendingDatagrams());
}

void TestLink::noSecondAttemptWhileConnecting()
{
    makeLink();
    m_link->setHost("127.0.0.2");
    m_link->step();
    QCOMPARE(m_link->state(), ServerLink::State::Connecting);
    m_link->step(); // a tick during the attempt
    QVERIFY(m_server->accept());
    QTRY_COMPARE(m_link->state(), ServerLink::State::Connected);
    QVERIFY(!m_server->accept(300));
}

void TestLink::killEndsLinkBeforeFurtherLines()
{
    makeLink();
    connectViaAnswer();
    m_server->send("KILL");
    m_server->send("LOGIN");
    QTRY_COMPARE(m_link->state(), ServerLink::State::Searching);
    // The server's end sees the link closed: all it sent has been read or dropped.
    QTRY_COMPARE(m_server->client->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(m_client.calls.contains("Kill "));
    QVERIFY(!m_client.calls.contains("Login "));
    QVERIFY(!logContents().contains("closed")); // dropped on purpose, not an error
}

void TestLink::relayRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("served");

    QByteArray many = "#\r\n";
    for (int i = 0; i < 70; ++i)
        many += "127.0.0.2\r\n";
    QByteArray oversized = "#\r\n127.0.0.2\r\n";
    oversized += QByteArray(9000 - oversized.size(), ' ');

    QTest::newRow("two hosts") << QByteArray("#\r\n127.0.0.2\r\n 127.0.0.2 \r\n") << 2;
    QTest::newRow("last without crlf") << QByteArray("#\r\n127.0.0.2\r\n127.0.0.2") << 1;
    QTest::newRow("empty line ends list") << QByteArray("#\r\n\r\n127.0.0.2\r\n") << 0;
    QTest::newRow("lone #") << QByteArray("#") << 0;
    QTest::newRow("not a relay request") << QByteArray("x\r\n127.0.0.2\r\n") << 0;
    QTest::newRow("at most 64 hosts") << many << 64;
    QTest::newRow("over 8192 bytes") << oversized << 0;
}

void TestLink::relayRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, served);
    makeLink();
    m_link->startListening();
    // A marker request served to a third host after the one under test: the
    // link answers datagrams in order, so once the marker's answer is there,
    // every answer to the first request is too.
    QUdpSocket marker;
    QVERIFY(marker.bind(MarkerAddress, m_port));
    m_server->udp.writeDatagram(request, ClientHost, m_port);
    m_server->udp.writeDatagram("#\r\n" + MarkerAddress.toString().toLatin1() + "\r\n", ClientHost, m_port);
    QTRY_VERIFY(marker.hasPendingDatagrams());
    QCOMPARE(marker.receiveDatagram().data(), QByteArray("&"));
    int seen = 0;
    while (m_server->udp.hasPendingDatagrams()) {
        QCOMPARE(m_server->udp.receiveDatagram().data(), QByteArray("&"));
        ++seen;
    }
    QCOMPARE(seen, served);
    QCOMPARE(m_link->state(), ServerLink::State::Searching);
}

// A line sent while the link is down is lost, not kept for the next link.
void TestLink::sendingWhileDownDropsLine()
{
    makeLink();
    m_link->sendToServer("LOGOUT", QByteArray());
    QVERIFY(!m_server->tcp.hasPendingConnections());
    connectViaAnswer();
    m_link->sendToServer("ECHO", QByteArray());
    QCOMPARE(m_server->nextLine(), QByteArray("ECHO ")); // nothing came between
    QVERIFY(!logContents().contains("LOGOUT")); // dropped without a word
}

void TestLink::listensOnceThePortIsFree()
{
    makeLink();
    auto squatter = std::make_unique<QUdpSocket>();
    QVERIFY(squatter->bind(ClientHost, m_port, QAbstractSocket::DontShareAddress));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, m_link->startListening());
    m_link->step(); // searches all the same, from another port
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    QCOMPARE(m_server->udp.receiveDatagram().data(), QByteArray("*"));
    QVERIFY(!m_link->isListening());

    squatter.reset();
    m_link->startListening();
    QVERIFY(m_link->isListening());
    m_server->udp.writeDatagram("#\r\n127.0.0.2\r\n", ClientHost, m_port); // heard on the port
    QTRY_VERIFY(m_server->udp.hasPendingDatagrams());
    QCOMPARE(m_server->udp.receiveDatagram().data(), QByteArray("&"));
}

// "localhost" comes from the hosts file: nothing leaves the machine.
void TestLink::namesLookedUpOffTheEventLoop()
{
    HostLookups lookups;
    std::vector<SocketAddress> found;
    int answers = 0;
    const auto collect = [&](const std::vector<SocketAddress> &addresses) {
        found = addresses;
        ++answers;
    };
    lookups.lookUp("localhost", 80, collect);
    QCOMPARE(answers, 0); // never within the call
    QTRY_COMPARE(answers, 1);
    QVERIFY(!found.empty());
    QCOMPARE(found.front().storage.ss_family, sa_family_t(AF_INET)); // IPv4 first

    // An address written out is taken as it is, and answered later too.
    lookups.lookUp("127.0.0.2", 80, collect);
    QCOMPARE(answers, 1);
    QTRY_COMPARE(answers, 2);
    QCOMPARE(found.size(), size_t(1));
    const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(found.front().storage);
    QCOMPARE(Ipv4Address{ntohl(ipv4.sin_addr.s_addr)}.toText(), QByteArray("127.0.0.2"));
    QVERIFY(lookups.lookUp("cafe..server", 80, collect));
    QTRY_COMPARE(answers, 3);
    QVERIFY(found.empty());

    // Its owner gone first: no answer at all.
    bool late = false;
    {
        HostLookups gone;
        gone.lookUp("localhost", 80, [&](const std::vector<SocketAddress> &) { late = true; });
        gone.lookUp("127.0.0.1", 80, [&](const std::vector<SocketAddress> &) { late = true; });
    }
    lookups.lookUp("localhost", 80, collect);
    QTRY_COMPARE(answers, 4);
    QCoreApplication::processEvents();
    QVERIFY(!late);
}

QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
