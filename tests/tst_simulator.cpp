#include "link/coding.h"
#include "testkit.h"
#include "testkit_network.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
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
    return encodeMessage(text, key) + "\r\n";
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

    // Holds `line` behind a wait for the client's `awaited`; true once the
    // simulator says it waits.
    bool commandAfter(const QByteArray &awaited, const QByteArray &line)
    {
        command(".wait " + awaited);
        command(line);
        return waitForEvent("... waiting for " + awaited + " (30 s)");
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
    void sort(const QByteArray &line)
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d $"));
        if (stamp.match(QString::fromLatin1(line.left(13))).hasMatch())
            events += line.mid(13);
        else
            unstamped += line;
    }

    ProcessOutput m_log{process, QProcess::StandardOutput, QStringLiteral("simulator log"),
                        [this](const QByteArray &line) { sort(line); }};
};

QByteArray clientName(const QTcpSocket &socket)
{
    return socket.localAddress().toString().toLatin1() + ':' + QByteArray::number(socket.localPort());
}

// Connects from `from`: loopback addresses other than 127.0.0.1 stand for
// other PCs.
bool connectClient(QTcpSocket &socket, SimulatorRun &run, const QHostAddress &from = QHostAddress::LocalHost)
{
    if (!socket.bind(from, 0))
        return false;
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

// Writes a line from the client; true once the simulator logs it received.
bool clientSends(QTcpSocket &client, SimulatorRun &run, const QByteArray &text, const QByteArray &key = InitialKey)
{
    client.write(coded(text, key));
    return run.waitForEvent("< " + text);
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
    void helpListsEverything_data();
    void helpListsEverything();
    void unknownWordRefused_data();
    void unknownWordRefused();
    void keepAliveShownOnlyWhenVerbose_data();
    void keepAliveShownOnlyWhenVerbose();
    void clockCountsSession_data();
    void clockCountsSession();
    void severalPcs();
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
        // The client trims the word before a blank, so this one is known...
        {"\\tLIMIT 2:00", coded("\tLIMIT 2:00", "Zed")},
        // ...and .send sends what the client would not know, unchecked.
        {".send login\\r", coded("login\r", "Zed")},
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

    QVERIFY(clientSends(client, run, "ECHO ", "3F9A01C7"));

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
    QVERIFY(run.commandAfter("LOGINREQ", "LOGIN"));
    QVERIFY(clientSends(client, run, "ECHO "));
    client.write(coded("LOGINREQ ", InitialKey));
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("LOGIN", InitialKey));
    QVERIFY(run.waitForEvent("< LOGINREQ "));
    QVERIFY(run.indexOf("< LOGINREQ ") < run.indexOf("> LOGIN"));

    // A line that came in after the previous step began counts; the line that
    // satisfied one wait does not satisfy the next.
    QVERIFY(clientSends(client, run, "LOGOUT "));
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
                             + encodeMessage("ECHO ", "Tova")));

    // A second connection replaces the first. (The first one's name is taken
    // before: once the simulator closed it, the socket no longer knows its port.)
    const QByteArray firstName = clientName(first);
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, run.port);
    QVERIFY(second.waitForConnected(Patience));
    QVERIFY(run.waitForEvent("tcp connected " + clientName(second) + " (replaces " + firstName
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
    QVERIFY(clientSends(third, run, "ECHO "));
    third.disconnectFromHost();
    QVERIFY(run.waitForEvent("tcp closed by client"));
    QVERIFY(run.closeInputAndFinish());
    QVERIFY2(run.unstamped.isEmpty(), run.unstamped.join('\n').constData());
}

// Every command the client acts on, every directive and the options, each on
// a line of its own with its meaning, on an 80-column terminal.
void TestSimulator::helpListsEverything_data()
{
    QTest::addColumn<QByteArray>("entry");
    for (const char *entry : {"PAY", "LOGIN", "LOGOUT", "TIME", "PRICE", "LIMIT", "MESSAGE", "PASSWORD", "ONLOGIN",
                              "ONLOGOUT", "ONUNDO", "ONPAY", "XHKEY", "KILL", "REBOOT", "SHUTDOWN", ".sleep",
                              ".wait", ".waitconnect", ".to", "@NAME", ".list", ".clock", ".close", ".key", ".quit",
                              ".raw", ".rawnocrlf", ".long", ".send", "-v,", "--clock", "--script"})
        QTest::newRow(entry) << QByteArray(entry);
}

void TestSimulator::helpListsEverything()
{
    QFETCH(QByteArray, entry);
    QProcess help;
    help.start(qEnvironmentVariable("SIMULATOR"), {"--help"});
    QVERIFY(help.waitForFinished(Patience));
    QCOMPARE(help.exitStatus(), QProcess::NormalExit);
    QCOMPARE(help.exitCode(), 0);
    const QByteArrayList lines = help.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines)
        QVERIFY2(QString::fromUtf8(line).size() < 80, line.constData());
    // "  WORD [EXAMPLE]   meaning", the meaning in a column of its own.
    const auto listed = std::find_if(lines.begin(), lines.end(), [&](const QByteArray &line) {
        const QByteArrayList words = line.simplified().split(' ');
        const qsizetype column = line.indexOf("  ", 2 + entry.size());
        return line.startsWith("  ") && words.first() == entry && column > 0
               && !line.mid(column).trimmed().isEmpty();
    });
    QVERIFY2(listed != lines.end(), entry.constData());
}

// A line whose word the client would not act on is not sent. The client
// matches the word before the first blank, trimmed, exactly and case
// included; a line without a blank is all word.
void TestSimulator::unknownWordRefused_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("note");
    QTest::newRow("unknown") << QByteArray("FOO bar") << QByteArray("FOO (see --help)");
    QTest::newRow("lower case") << QByteArray("login")
                                << QByteArray("login (see --help; commands are upper case: LOGIN)");
    QTest::newRow("CR after the word") << QByteArray("LOGIN\\r") << QByteArray("LOGIN\\r (see --help)");
    QTest::newRow("tab before a lone word") << QByteArray("\\tPAY") << QByteArray("\\tPAY (see --help)");
    QTest::newRow("blank first") << QByteArray(" PAY")
                                 << QByteArray(" PAY (see --help; the line starts with a blank)");
    QTest::newRow("the client's word") << QByteArray("LOGINREQ ") << QByteArray("LOGINREQ (see --help)");
    QTest::newRow("keep-alive") << QByteArray("ECHO") << QByteArray("ECHO (see --help)");
    QTest::newRow("directive without dot")
        << QByteArray("clock 2.50") << QByteArray("clock (see --help; directives start with a dot: .clock)");
    QTest::newRow("addressed") << QByteArray("@127.0.0.1 TIMES 1") << QByteArray("TIMES (see --help)");
}

void TestSimulator::unknownWordRefused()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, note);
    SimulatorRun run;
    QVERIFY(run.start());
    QTcpSocket client;
    QVERIFY(connectClient(client, run));

    run.command(command);
    run.command("PAY");
    QByteArray line;
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("PAY", InitialKey)); // the first and only line
    QVERIFY(run.waitForEvent("... unknown command, not sent: " + note));
    QCOMPARE(std::count_if(run.events.begin(), run.events.end(),
                           [](const QByteArray &e) { return e.startsWith('>'); }),
             1);
    QVERIFY(run.closeInputAndFinish());
    QVERIFY(client.readAll().isEmpty());
}

// The keep-alive is logged only with -v; a .wait for it works either way.
void TestSimulator::keepAliveShownOnlyWhenVerbose_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet") << false;
    QTest::newRow("-v") << true;
}

void TestSimulator::keepAliveShownOnlyWhenVerbose()
{
    QFETCH(bool, verbose);
    SimulatorRun run;
    QVERIFY(run.start(verbose ? QStringList{"-v"} : QStringList{}));
    QTcpSocket client;
    QVERIFY(connectClient(client, run));

    QVERIFY(run.commandAfter("ECHO", "PAY"));
    QVERIFY(clientSends(client, run, "NAME pc-07"));
    client.write(coded("ECHO ", InitialKey));
    QByteArray line;
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("PAY", InitialKey));
    QVERIFY(run.waitForEvent("> PAY"));
    QCOMPARE(run.indexOf("< ECHO ") >= 0, verbose);
    if (verbose)
        QVERIFY(run.indexOf("< ECHO ") < run.indexOf("> PAY"));
    QVERIFY(run.closeInputAndFinish());
}

// TIME and PRICE at the opening of a session and at every minute of it (a
// minute of 150 ms here), priced at the rate per hour; none after LOGOUT.
void TestSimulator::clockCountsSession_data()
{
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QByteArray>("start"); // how the clock is set going
    QTest::addColumn<QByteArrayList>("prices"); // at minute 0, 1, 2...

    const QByteArrayList perMinute0_70{"0.00", "0.01", "0.02", "0.04", "0.05", "0.06", "0.07", "0.08", "0.09"};
    QTest::newRow("2.50, option") << "2.50" << QByteArray("option")
                                  << QByteArrayList{"0.00", "0.04", "0.08", "0.13", "0.17", "0.21", "0.25", "0.29",
                                                    "0.33"};
    QTest::newRow("0.70, half cents up") << "0.70" << QByteArray("before") << perMinute0_70;
    QTest::newRow("90, whole") << "90" << QByteArray("before")
                               << QByteArrayList{"0.00", "1.50", "3.00", "4.50", "6.00", "7.50", "9.00", "10.50",
                                                 "12.00"};
    QTest::newRow("0.70, set during the session") << "0.70" << QByteArray("during") << perMinute0_70;
}

void TestSimulator::clockCountsSession()
{
    QFETCH(QString, rate);
    QFETCH(QByteArray, start);
    QFETCH(QByteArrayList, prices);
    SimulatorRun run;
    QStringList options{"--clock-minute-ms", "150"};
    if (start == "option")
        options += QStringList{"--clock", rate};
    QVERIFY(run.start(options));
    QTcpSocket client;
    QVERIFY(connectClient(client, run));

    if (start == "before")
        run.command(".clock " + rate.toLatin1());
    run.command("LOGIN");
    if (start == "during")
        run.command(".clock " + rate.toLatin1());
    QByteArray line;
    QVERIFY(readLine(client, line));
    QCOMPARE(line, coded("LOGIN", InitialKey));

    // Minutes the machine was too busy for may be left out, never repeated.
    qint64 minute = -1;
    while (minute < 3) {
        QVERIFY(readLine(client, line));
        const QByteArray time = decodeMessage(line.chopped(2), InitialKey);
        QVERIFY2(time.startsWith("TIME 00:0"), time.constData());
        const qint64 next = time.mid(9).toLongLong();
        if (minute < 0 && start != "during")
            QCOMPARE(next, 0); // sent as the session opens
        QVERIFY2(next > minute && next < prices.size(), time.constData());
        minute = next;
        QVERIFY(readLine(client, line));
        QCOMPARE(decodeMessage(line.chopped(2), InitialKey), "PRICE " + prices.at(minute));
    }
    QVERIFY(run.hasEventStartingWith("... clock at "));

    // After LOGOUT nothing more comes for three minutes, till the PAY that
    // follows them.
    run.command("LOGOUT");
    run.command(".sleep 0.45");
    run.command("PAY");
    do {
        QVERIFY(readLine(client, line));
        line = decodeMessage(line.chopped(2), InitialKey);
    } while (line.startsWith("TIME ") || line.startsWith("PRICE "));
    QCOMPARE(line, "LOGOUT");
    QVERIFY(readLine(client, line));
    QCOMPARE(decodeMessage(line.chopped(2), InitialKey), "PAY");
    QVERIFY(run.closeInputAndFinish());
}

// Two PCs at once, told apart by name or address, each with its own keys;
// a new connection from a PC's address replaces that PC alone.
void TestSimulator::severalPcs()
{
    SimulatorRun run;
    QVERIFY(run.start());
    QTcpSocket alpha;
    QVERIFY(connectClient(alpha, run));
    QTcpSocket beta;
    QVERIFY(connectClient(beta, run, QHostAddress("127.0.0.2")));
    QVERIFY(run.waitForEvent("tcp connected " + clientName(beta) + " (2 PCs linked)"));

    // Each PC's lines decode under the key it announced.
    alpha.write(coded("XHKEY AAAA0001", InitialKey) + coded("NAME alpha", "AAAA0001"));
    beta.write(coded("XHKEY BBBB0002", InitialKey) + coded("NAME Beta", "BBBB0002"));
    QVERIFY(run.waitForEvent("[alpha] < NAME alpha"));
    QVERIFY(run.waitForEvent("[Beta] < NAME Beta"));

    // What each command line puts on each PC's wire.
    struct Step
    {
        QByteArray command;
        QByteArray toAlpha;
        QByteArray toBeta;
    };
    const Step steps[] = {
        {"@alpha TIME 1", coded("TIME 1", InitialKey), ""},
        {"@BETA TIME 2", "", coded("TIME 2", InitialKey)},
        {"@127.0.0.2 LIMIT 3", "", coded("LIMIT 3", InitialKey)},
        {"@alpha XHKEY 00AA", coded("XHKEY 00AA", InitialKey), ""},
        {"@alpha PRICE 4", coded("PRICE 4", "00AA"), ""},
        {"@beta PRICE 5", "", coded("PRICE 5", InitialKey)},
        {"@beta .key 0B", "", ""},
        {".to all", "", ""},
        {"PAY", coded("PAY", "00AA"), coded("PAY", "0B")},
        {".to alpha", "", ""},
        {"MESSAGE for alpha", coded("MESSAGE for alpha", "00AA"), ""},
        {".to", "", ""},
        {"MESSAGE for the newest", "", coded("MESSAGE for the newest", "0B")},
        {"@nobody KILL", "", ""},
        {"@all .raw END", "END\r\n", "END\r\n"},
    };
    QByteArray expectAlpha;
    QByteArray expectBeta;
    for (const Step &step : steps) {
        run.command(step.command);
        expectAlpha += step.toAlpha;
        expectBeta += step.toBeta;
    }
    QByteArray received;
    QVERIFY(readBytes(alpha, expectAlpha.size(), received));
    QCOMPARE(received, expectAlpha);
    QVERIFY(readBytes(beta, expectBeta.size(), received));
    QCOMPARE(received, expectBeta);
    for (const QByteArray event : {"[alpha] > TIME 1", "[Beta] > TIME 2", "[alpha] > PAY", "[Beta] > PAY",
                                   "... no PC nobody linked: KILL"})
        QVERIFY2(run.indexOf(event) >= 0, event.constData());

    // A wait for one PC is not met by the other's line.
    run.command("@beta .wait LOGINREQ");
    run.command("@alpha LOGIN");
    QVERIFY(run.waitForEvent("... waiting for LOGINREQ from beta (30 s)"));
    alpha.write(coded("LOGINREQ ", "AAAA0001"));
    QVERIFY(run.waitForEvent("[alpha] < LOGINREQ "));
    beta.write(coded("LOGINREQ ", "BBBB0002"));
    QByteArray line;
    QVERIFY(readLine(alpha, line));
    QCOMPARE(line, coded("LOGIN", "00AA"));
    QVERIFY(run.indexOf("[Beta] < LOGINREQ ") < run.indexOf("[alpha] > LOGIN"));

    run.command(".list");
    QVERIFY(run.waitForEvent("...   alpha " + clientName(alpha) + ", session open for 00:00"));
    QVERIFY(run.waitForEvent("...   Beta " + clientName(beta) + ", no session"));

    // Beta started again: the new link replaces the old one, alpha stays.
    const QByteArray oldBeta = clientName(beta);
    QTcpSocket betaAgain;
    QVERIFY(connectClient(betaAgain, run, QHostAddress("127.0.0.2")));
    QVERIFY(run.waitForEvent("tcp connected " + clientName(betaAgain) + " (replaces " + oldBeta
                             + ", which is closed) (2 PCs linked)"));
    QVERIFY(waitDisconnected(beta));
    run.command("@alpha .close");
    QVERIFY(waitDisconnected(alpha));
    QVERIFY(run.waitForEvent("[alpha] tcp closed by simulator"));
    run.command("PAY");
    QVERIFY(readLine(betaAgain, line));
    QCOMPARE(line, coded("PAY", InitialKey));
    QVERIFY(run.waitForEvent("> PAY")); // one PC again: no name
    QVERIFY(run.closeInputAndFinish());
    QVERIFY2(run.unstamped.isEmpty(), run.unstamped.join('\n').constData());
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
