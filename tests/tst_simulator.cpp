#include "link/coding.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <algorithm>

// orbin-simulator driven end to end over loopback: the test plays the
// workstation on its sockets and the operator on the simulator's standard
// input, and reads the simulator's log.
namespace {
// Only a guard against a simulator that hangs; nothing here is timed.
constexpr int Patience = 20000;

QByteArray coded(const QByteArray &text, const QByteArray &key)
{
    return EncodeMessage(text, key) + "\r\n";
}

// A port free for both TCP and UDP on 127.0.0.1 at this moment.
quint16 freePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            continue;
        const quint16 port = tcp.serverPort();
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress))
            return port;
    }
    return 0;
}

class SimulatorRun
{
public:
    quint16 port = 0;
    QProcess process;
    QByteArrayList events;    // log lines without their time stamp
    QByteArrayList unstamped; // log lines that lack one

    ~SimulatorRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(Patience);
        }
    }

    // Starts the simulator on 127.0.0.1 and a free port; true once it listens.
    bool start(const QStringList &extra = {})
    {
        port = freePort();
        if (port == 0)
            return false;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { collect(); });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(qEnvironmentVariable("SIMULATOR"),
                      QStringList{"--bind", "127.0.0.1", "--port", QString::number(port)} + extra);
        return process.waitForStarted(Patience)
               && QTest::qWaitFor([this] { return hasEventStartingWith("... listening on 127.0.0.1 port "); },
                                  Patience);
    }

    void command(const QByteArray &line) { process.write(line + '\n'); }

    qsizetype indexOf(const QByteArray &event) const { return events.indexOf(event); }

    bool hasEventStartingWith(const QByteArray &prefix) const
    {
        return std::any_of(events.begin(), events.end(),
                           [&](const QByteArray &e) { return e.startsWith(prefix); });
    }

    bool waitForEvent(const QByteArray &event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, Patience);
    }

    // Ends standard input; the simulator must then exit cleanly by itself.
    bool closeInputAndFinish()
    {
        process.closeWriteChannel();
        return waitForExit() && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    bool waitForExit()
    {
        return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, Patience);
    }

private:
    void collect()
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d $"));
        m_partial += process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_partial.indexOf('\n')) >= 0) {
            const QByteArray line = m_partial.left(newline);
            m_partial.remove(0, newline + 1);
            if (stamp.match(QString::fromLatin1(line.left(13))).hasMatch())
                events += line.mid(13);
            else
                unstamped += line;
        }
    }

    QByteArray m_partial;
};

QByteArray clientName(const QTcpSocket &socket)
{
    return "127.0.0.1:" + QByteArray::number(socket.localPort());
}

bool connectClient(QTcpSocket &socket, SimulatorRun &run)
{
    socket.connectToHost(QHostAddress::LocalHost, run.port);
    return socket.waitForConnected(Patience)
           && QTest::qWaitFor([&] { return run.hasEventStartingWith("tcp connected " + clientName(socket)); },
                              Patience);
}

bool readBytes(QTcpSocket &socket, qsizetype count, QByteArray &bytes)
{
    bytes.clear();
    const bool complete = QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            return bytes.size() >= count;
        },
        Patience);
    return complete;
}

bool readLine(QTcpSocket &socket, QByteArray &line)
{
    const bool complete = QTest::qWaitFor([&] { return socket.canReadLine(); }, Patience);
    line = complete ? socket.readLine() : QByteArray();
    return complete;
}

bool waitDisconnected(QTcpSocket &socket)
{
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, Patience);
}
} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discovery();
    void scriptWithoutDiscovery();
    void session();
    void waitDirective();
    void hostileClient();
};

void TestSimulator::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("SIMULATOR"), "SIMULATOR must name the orbin-simulator binary");
}

void TestSimulator::discovery()
{
    SimulatorRun run;
    QVERIFY(run.start());
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));

    // Only "*" is answered. The simulator takes datagrams in order, so an
    // answer to any of the others would arrive before the "@".
    const QByteArrayList others{"&", "#1234", "**", "@", QByteArray("\0*\xff", 3), "* "};
    for (const QByteArray &datagram : others)
        client.writeDatagram(datagram, QHostAddress::LocalHost, run.port);
    client.writeDatagram("*", QHostAddress::LocalHost, run.port);

    QVERIFY(QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, Patience));
    const QNetworkDatagram answer = client.receiveDatagram();
    QCOMPARE(answer.data(), QByteArray("@"));
    QCOMPARE(answer.senderPort(), int(run.port));
    QVERIFY(run.waitForEvent("udp * from 127.0.0.1:" + QByteArray::number(client.localPort())
                             + " -> answered @"));
    QVERIFY(!client.hasPendingDatagrams());
    QCOMPARE(std::count_if(run.events.begin(), run.events.end(),
                           [](const QByteArray &e) { return e.startsWith("udp ignored from 127.0.0.1:"); }),
             others.size());
    QVERIFY(run.closeInputAndFinish());
    QVERIFY2(run.unstamped.isEmpty(), run.unstamped.join('\n').constData());
}

void TestSimulator::scriptWithoutDiscovery()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("session.txt"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("# opens and ends one session\r\n"
               ".waitconnect\n"
               "\n"
               "LOGIN\n"
               ".wait LOGOUT\n"
               "ONLOGOUT\n"
               ".quit\n");
    file.close();

    SimulatorRun run;
    QVERIFY(run.start({"--no-discovery", "--script", script}));
    // Without discovery the UDP port stays free for a client on the same machine.
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress::LocalHost, run.port, QAbstractSocket::DontShareAddress));

    QTcpSocket client;
    QVERIFY(connectClient(client, run));
    QByteArray line;
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("LOGIN", InitialKey));
    client.write(coded("LOGOUT ", InitialKey));
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("ONLOGOUT", InitialKey));
    // .quit closes the connection and ends the program, standard input unread.
    QVERIFY(waitDisconnected(client));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 0);
}

void TestSimulator::session()
{
    SimulatorRun run;
    QVERIFY(run.start({"-v"})); // the keep-alives too
    QTcpSocket client;
    QVERIFY(connectClient(client, run));

    // The client's first line is under the initial key, the rest under its own.
    client.write(coded("XHKEY 3F9A01C7", InitialKey));
    client.write(coded("NAME pc-07", "3F9A01C7"));
    QVERIFY(run.waitForEvent("< XHKEY 3F9A01C7"));
    QVERIFY(run.waitForEvent("< NAME pc-07"));

    // What each command line puts on the wire, in order.
    struct Step
    {
        QByteArray command;
        QByteArray wire;
    };
    const Step steps[] = {
        {"PAY", coded("PAY", InitialKey)},
        {"MESSAGE Desk\\r\\nHello \\\\ \\x7e\\q", coded("MESSAGE Desk\r\nHello \\ ~\\q", InitialKey)},
        {"XHKEY 0011", coded("XHKEY 0011", InitialKey)}, // still under the old key...
        {"TIME 01:30", coded("TIME 01:30", "0011")},     // ...and the next line under the new one
        {".raw 1z\\x01", QByteArray("1z\x01\r\n")},
        {".rawnocrlf AB", "AB"},
        {".raw", "\r\n"},
        {".long 10", "AAAAAAAAAA\r\n"},
        {".key Zed", ""},
        {"LOGIN", coded("LOGIN", "Zed")},
    };
    QByteArray expected;
    for (const Step &step : steps) {
        run.command(step.command);
        expected += step.wire;
    }
    QByteArray received;
    QVERIFY(readBytes(client, expected.size(), received));
    QCOMPARE(received, expected);

    for (const QByteArray event : {"> PAY", "> MESSAGE Desk\\r\\nHello \\\\ ~\\\\q", "> XHKEY 0011",
                                   "> TIME 01:30", ">> 1z\\x01\\r\\n", ">> AB", "> LOGIN"})
        QVERIFY2(run.indexOf(event) >= 0, event.constData());
    QVERIFY(run.indexOf("> PAY") < run.indexOf("> LOGIN"));

    client.write(coded("ECHO ", "3F9A01C7"));
    QVERIFY(run.waitForEvent("< ECHO "));

    run.command(".close");
    QVERIFY(waitDisconnected(client));
    QVERIFY(run.waitForEvent("tcp closed by simulator"));
    run.command("PAY");
    QVERIFY(run.waitForEvent("... not connected: PAY"));
    QVERIFY(run.closeInputAndFinish());
    QVERIFY2(run.unstamped.isEmpty(), run.unstamped.join('\n').constData());
}

void TestSimulator::waitDirective()
{
    SimulatorRun run;
    QVERIFY(run.start({"-v"})); // the keep-alives too
    QTcpSocket client;
    QVERIFY(connectClient(client, run));
    QByteArray line;

    // A wait holds the commands after it until the line it waits for.
    run.command(".wait LOGINREQ");
    run.command("LOGIN");
    QVERIFY(run.waitForEvent("... waiting for LOGINREQ (30 s)"));
    client.write(coded("ECHO ", InitialKey));
    QVERIFY(run.waitForEvent("< ECHO "));
    client.write(coded("LOGINREQ ", InitialKey));
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("LOGIN", InitialKey));
    QVERIFY(run.waitForEvent("< LOGINREQ "));
    QVERIFY(run.indexOf("< LOGINREQ ") < run.indexOf("> LOGIN"));

    // A line that came in after the previous step began counts; the line that
    // satisfied one wait does not satisfy the next.
    client.write(coded("LOGOUT ", InitialKey));
    QVERIFY(run.waitForEvent("< LOGOUT "));
    run.command(".wait LOGOUT");
    run.command(".wait LOGOUT 0.2");
    run.command("ONLOGOUT");
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("ONLOGOUT", InitialKey));
    QVERIFY(run.indexOf("... already received: LOGOUT ") >= 0);
    QVERIFY(run.indexOf("... wait timed out: LOGOUT") >= 0);
    QVERIFY(run.indexOf("... wait timed out: LOGOUT") < run.indexOf("> ONLOGOUT"));

    // A line from before the previous step does not count.
    client.write(coded("LOGINREQ ", InitialKey));
    QVERIFY(QTest::qWaitFor([&] { return run.events.count("< LOGINREQ ") == 2; }, Patience));
    run.command("TIME 1");
    run.command(".wait LOGINREQ 0.2");
    run.command("PRICE 2");
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("TIME 1", InitialKey));
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("PRICE 2", InitialKey));
    QVERIFY(run.indexOf("... wait timed out: LOGINREQ") >= 0);
    QVERIFY(run.closeInputAndFinish());
}

void TestSimulator::hostileClient()
{
    SimulatorRun run;
    QVERIFY(run.start({"-v"})); // the keep-alives too
    QTcpSocket first;
    QVERIFY(connectClient(first, run));

    // Lines that are no coded message are reported and skipped; LF alone ends
    // a line too; an empty key from the client leaves its lines undecodable.
    first.write("ABC\r\n");
    first.write(QByteArray("\x00\xff\x01\x02\r\n", 6));
    first.write(coded("NAME a", InitialKey).chopped(2) + "\n");
    first.write(coded("XHKEY ", InitialKey));
    first.write(coded("ECHO ", "Tova"));
    QVERIFY(run.waitForEvent("? odd-length line from client (3 characters): ABC"));
    QVERIFY(run.waitForEvent("? line with non-hex characters from client: \\x00\\xFF\\x01\\x02"));
    QVERIFY(run.waitForEvent("< NAME a"));
    QVERIFY(run.waitForEvent("< XHKEY "));
    QVERIFY(run.waitForEvent("? line from client not decoded, the client's key is empty: "
                             + EncodeMessage("ECHO ", "Tova")));

    // A second connection replaces the first.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, run.port);
    QVERIFY(second.waitForConnected(Patience));
    QVERIFY(run.waitForEvent("tcp connected " + clientName(second) + " (replaces " + clientName(first)
                             + ", which is closed)"));
    QVERIFY(waitDisconnected(first));

    // A line without end is cut off at 1 MiB with the connection.
    second.write(QByteArray(1024 * 1024 + 16, 'A'));
    QVERIFY(waitDisconnected(second));
    QVERIFY(run.waitForEvent("tcp line longer than 1048576 characters from client; connection dropped"));

    // Still serving, with fresh keys for the new connection.
    QTcpSocket third;
    QVERIFY(connectClient(third, run));
    run.command("PAY");
    QByteArray line;
    QVERIFY(readLine(third, line));
    QCOMPARE(line, coded("PAY", InitialKey));
    third.write(coded("ECHO ", InitialKey));
    QVERIFY(run.waitForEvent("< ECHO "));
    third.disconnectFromHost();
    QVERIFY(run.waitForEvent("tcp closed by client"));
    QVERIFY(run.closeInputAndFinish());
    QVERIFY2(run.unstamped.isEmpty(), run.unstamped.join('\n').constData());
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
