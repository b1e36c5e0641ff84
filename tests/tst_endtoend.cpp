// The programs a café PC runs against the server simulator over a real
// network: two network namespaces made by tests/with-test-network.sh, the
// simulator at 10.77.0.1 and the daemon at 10.77.0.2; the greeter and the
// session window on the display that tests/with-virtual-display.sh started.
// The daemon runs in a PID namespace of its own and without the right to
// restart the machine. The test stands in for LightDM and the guard: it
// starts the session window once the greeter has given way to the customer's
// session, and ends it at the session's end as the guard has it ended.

#include "link/linkprotocol.h"
#include "testkit_pc.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <memory>

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discoveredServerRunsSessionAndSurvivesAbuse();
    void configuredServerWithoutBroadcast();
    void hostileServerAndNetwork();
    void speaksTheSessionLanguage_data();
    void speaksTheSessionLanguage();
    void serverLostDuringASession();
};

void TestEndToEnd::initTestCase()
{
    requireTestEnvironment({"ORBIN_SERVER_NS", "ORBIN_CLIENT_NS", "SIMULATOR", "DAEMON_BINARY", "GREETER_BINARY",
                            "SESSION_BINARY", "ORBIN_TRANSLATIONS", "DISPLAY"});
}

void TestEndToEnd::discoveredServerRunsSessionAndSurvivesAbuse()
{
    SimulatorProcess server({"-v"}); // the keep-alives are read below
    PcUnderTest pc; // no orbin.ini: the server is found by broadcast
    QVERIFY(server.waitFor("udp * from 10.77.0.2") >= 0);
    int at = server.waitFor("< XHKEY ");
    QVERIFY(at >= 0);
    QVERIFY(server.waitFor("< NAME ", at) == at + 1);
    QVERIFY(pc.log().contains("\r\nServer IP: 10.77.0.1\r\n"));
    QVERIFY(pc.log().contains("orbin.ini: File not found\r\n"));
    QVERIFY(pc.log().contains("\r\nLink up: connected to the server at 10.77.0.1:"));
    QTRY_VERIFY(!pc.lockWindow().isEmpty());

    // Keep-alive every 5 s.
    const int echo = server.waitFor("< ECHO ", at);
    const int nextEcho = server.waitFor("< ECHO ", echo + 1);
    QVERIFY(echo > 0 && nextEcho > echo);
    QVERIFY(SimulatorProcess::stamp(server.lines()[nextEcho]) - SimulatorProcess::stamp(server.lines()[echo]) >= 4500);

    // PAY offers Start; the click asks for a session.
    QVERIFY(!lightAt(startButtonFace()));
    server.send("PAY");
    QTRY_VERIFY_WITH_TIMEOUT(lightAt(startButtonFace()), 15000);
    clickAt(QPoint(16 + 60, 56 + 16));
    QVERIFY(server.waitFor("< LOGINREQ ", nextEcho) > 0);

    // LOGIN opens it: the greeter gives way to the customer's session, where
    // the session window starts; the server's welcome, sent with LOGIN
    // before the session window runs, is kept for it.
    server.send("TIME 00:05");
    server.send("PRICE 0.50 <b>EUR</b>");
    server.send("LIMIT 1:00");
    QElapsedTimer unlock;
    unlock.start();
    server.send("LOGIN");
    server.send("MESSAGE Desk\\r\\nWelcome");
    QTRY_VERIFY_WITH_TIMEOUT(pc.lockWindow().isEmpty(), 5000);
    qInfo("LOGIN sent to lock window gone: %lld ms", unlock.elapsed());
    QVERIFY(pc.startSessionWindow());
    QTRY_VERIFY(!pc.sessionWindow().first.isEmpty());
    QTRY_COMPARE(pc.sessionWindows("^Message from: Desk$").size(), 1);
    QVERIFY(pc.greeterWindows("^Message from: Desk$").isEmpty());

    // Logout asks first; "Yes" sends the request, and the server's LOGOUT
    // locks: the greeter's lock is back, the session window covers the
    // session until it has ended.
    const QRect session = pc.sessionWindow().second;
    clickAt(session.topLeft() + QPoint(52, 61));
    QTRY_VERIFY(!pc.sessionWindows("^Confirmation$").isEmpty());
    const QRect confirmation = pc.sessionWindows("^Confirmation$").first().second;
    clickAt(confirmation.topLeft() + QPoint(48 + 36, 64 + 12));
    QVERIFY(server.waitFor("< LOGOUT ", nextEcho) > 0);
    QTRY_VERIFY(pc.sessionWindows("^Confirmation$").isEmpty());

    server.send("MESSAGE Desk\\r\\n<b>Closing</b> in 10 minutes");
    QTRY_COMPARE(pc.sessionWindows("^Message from: Desk$").size(), 2);
    server.send("LOGOUT");
    QTRY_VERIFY(!pc.lockWindow().isEmpty());
    QTRY_VERIFY(!pc.sessionCover().isEmpty());
    QTRY_VERIFY(pc.sessionWindows("^Message from: Desk$").isEmpty());
    QVERIFY(pc.sessionWindow().first.isEmpty());
    // The guard ends the session; the session window covers it until then.
    QVERIFY(pc.endSession());
    QVERIFY(!pc.lockWindow().isEmpty());
    // The hour in the log, in order.
    const QByteArray log = pc.log();
    qsizetype from = 0;
    for (const char *entry : {"\r\nPAY: paid; Start is offered\r\n", "\r\nStart pressed: ",
                              "\r\nLOGIN: the session is open\r\n", "\r\nMESSAGE from Desk: Welcome\r\n",
                              "\r\nLogout confirmed by the customer",
                              "\r\nMESSAGE from Desk: <b>Closing</b> in 10 minutes\r\n",
                              "\r\nLOGOUT: the session has ended; the PC is locked\r\n"}) {
        from = log.indexOf(entry, from);
        QVERIFY2(from >= 0, entry);
    }

    // Garbage leaves the daemon alive and the PC locked; an over-long line
    // ends the link, and the daemon finds the server again by itself.
    const int before = server.lines().size();
    server.send(".raw 123");
    server.send(".raw \\x00\\xff\\x01binary");
    server.send(".raw ZZ");
    server.send(".long 20000");
    QVERIFY(server.waitFor("< XHKEY ", before, 20000) > 0);
    QVERIFY(pc.log().contains(": Line too long\r\n"));
    QVERIFY(pc.daemonRunning());
    QVERIFY(!pc.lockWindow().isEmpty());

    // The server closes the link: logged, and found again.
    const int beforeClose = server.lines().size();
    server.send(".close");
    QVERIFY(server.waitFor("< XHKEY ", beforeClose, 20000) > 0);
    QVERIFY(pc.log().contains("The remote host closed the connection"));

    // The attendant's password releases the PC: the daemon ends its link
    // and decides nothing more, and the greeter starts the customer's
    // session, where the guard starts no session window.
    QVERIFY(!lightAt(passwordPanelFace()));
    server.send("PASSWORD Secret");
    QVERIFY(openPasswordPanel());
    const int beforePassword = server.lines().size();
    runTool("xdotool", {"type", "--delay", "30", "Secret"});
    runTool("xdotool", {"key", "Return"});
    QVERIFY(server.waitFor("tcp closed by client", beforePassword) > 0);
    QTRY_VERIFY(pc.lockWindow().isEmpty());
    QVERIFY(pc.daemonRunning());
    QVERIFY(pc.greeterRunning());
}

void TestEndToEnd::configuredServerWithoutBroadcast()
{
    SimulatorProcess server({"-v"}); // the keep-alives are read below
    PcUnderTest pc(PcSetup().withIni("SERVER=10.77.0.1\r\n"));
    QVERIFY(pc.linkedAndLocked(server));
    QVERIFY(server.waitFor("udp * from", 0, 0) < 0); // no search was sent

    // Restart and power-off are the guard's to carry out, and this daemon
    // has none: it carries on, locked.
    const int before = server.lines().size();
    server.send("REBOOT");
    server.send("SHUTDOWN now");
    QVERIFY(server.waitFor("< ECHO ", before) > 0);
    QVERIFY(pc.log().contains("\r\nSHUTDOWN: the PC powers off\r\n"));
    QVERIFY(pc.daemonRunning());
    QVERIFY(!pc.lockWindow().isEmpty());

    // KILL during a session releases the PC: the link ends, the customer's
    // session stays, and the guard takes its session window away until the
    // next boot.
    QVERIFY(pc.openSession(server));
    const int beforeKill = server.lines().size();
    server.send("KILL");
    const int closed = server.waitFor("tcp closed by client", beforeKill);
    QVERIFY(closed > 0);
    QVERIFY(pc.log().contains("\r\nKILL: "));
    QVERIFY(pc.killSessionWindow());
    QVERIFY(pc.lockWindow().isEmpty());
    // The server is not linked again: the link's step (every 5 s) would
    // have connected twice by then.
    QVERIFY(server.waitFor("tcp connected", closed, 11000) < 0);
    QVERIFY(pc.daemonRunning());
}

// Sends one UDP datagram from the server's side to the daemon's port.
void sendDatagram(const QByteArray &payload)
{
    const QString send = QStringLiteral("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                                        "s.sendto(sys.stdin.buffer.read(), ('10.77.0.2', %1))")
                             .arg(LinkPort);
    QProcess python;
    python.start("ip", inNamespace("ORBIN_SERVER_NS", {"python3", "-c", send}));
    python.write(payload);
    python.closeWriteChannel();
    python.waitForFinished(5000);
}

void TestEndToEnd::hostileServerAndNetwork()
{
    SimulatorProcess server({"-v"}); // the keep-alives are read below
    PcUnderTest pc;
    QVERIFY(pc.linkedAndLocked(server));
    const int daemonStartKiB = pc.daemonMemoryKiB("VmRSS");
    const int greeterStartKiB = pc.greeterMemoryKiB("VmRSS");

    // 10,000 commands at once: all performed, the daemon stays linked.
    QByteArray flood;
    for (int i = 0; i < 10000; ++i)
        flood += "TIME " + QByteArray::number(i) + "\n";
    int mark = server.lines().size();
    server.send(flood.chopped(1));
    QVERIFY(server.waitFor("> TIME 9999", mark, 60000) >= 0);
    QVERIFY(server.waitFor("< ECHO ", server.lines().size(), 15000) >= 0);

    // 1,000 messages at the lock screen: at most 20 windows, the rest in the
    // newest one.
    QByteArray messages;
    for (int i = 0; i < 1000; ++i)
        messages += "MESSAGE Desk " + QByteArray::number(i) + "\\r\\nmessage " + QByteArray::number(i) + "\n";
    mark = server.lines().size();
    server.send(messages.chopped(1));
    QVERIFY(server.waitFor("> MESSAGE Desk 999", mark, 60000) >= 0);
    QVERIFY(server.waitFor("< ECHO ", server.lines().size(), 15000) >= 0);
    QTRY_COMPARE(pc.greeterWindows("^Message from: Desk").size(), 20);
    const int daemonFloodedKiB = pc.daemonMemoryKiB("VmRSS");
    const int greeterFloodedKiB = pc.greeterMemoryKiB("VmRSS");
    qInfo("resident memory after 11,000 commands: the daemon %d KiB (%d at the start), the greeter with 20 message "
          "windows %d KiB (%d at the start)",
          daemonFloodedKiB, daemonStartKiB, greeterFloodedKiB, greeterStartKiB);
    QVERIFY(daemonFloodedKiB > 0 && daemonFloodedKiB < 100 * 1024);
    QVERIFY(greeterFloodedKiB > 0 && greeterFloodedKiB < 400 * 1024);
    server.send("LOGOUT");
    QTRY_VERIFY(pc.greeterWindows("^Message from: Desk").isEmpty());

    // Datagrams while linked are ignored: an oversized one and a relay
    // request for 70 hosts (all on the test network).
    sendDatagram(QByteArray(9000, '@'));
    QByteArray relay = "#\r\n";
    for (int i = 0; i < 70; ++i)
        relay += "10.77.0.1\r\n";
    sendDatagram(relay);

    // A server that stays silent keeps the link: two keep-alives in a row,
    // and no new connection in between.
    mark = server.lines().size();
    const int silentEcho = server.waitFor("< ECHO ", mark);
    QVERIFY(silentEcho >= 0);
    const int nextSilentEcho = server.waitFor("< ECHO ", silentEcho + 1);
    QVERIFY(nextSilentEcho > silentEcho);
    for (int i = mark; i < nextSilentEcho; ++i)
        QVERIFY2(!server.lines()[i].contains("< XHKEY "), server.lines()[i].constData());

    // Bytes without an LF: the link ends once 16384 have come, and the
    // daemon is back within a tick of the server behaving.
    mark = server.lines().size();
    server.send(".rawnocrlf " + QByteArray(20000, 'A'));
    QVERIFY(server.waitFor("< XHKEY ", mark, 20000) >= 0);
    QVERIFY(pc.log().contains(": Line too long\r\n"));

    QVERIFY(pc.daemonRunning());
    QVERIFY(!pc.lockWindow().isEmpty());
}

// Each program finds its catalogues beside itself and speaks the language it
// runs in, English when none ships for it: seen on a message window's title,
// which the X server reports. The message comes to the lock screen, and is
// shown again in the session that opens after it.
void TestEndToEnd::speaksTheSessionLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::newRow("German") << "de_DE.UTF-8" << "Nachricht von: Desk";
    QTest::newRow("Spanish") << "es_ES.UTF-8" << "Mensaje de: Desk";
    QTest::newRow("Brazilian Portuguese") << "pt_BR.UTF-8" << "Mensagem de: Desk";
    QTest::newRow("French: English") << "fr_FR.UTF-8" << "Message from: Desk";
}

void TestEndToEnd::speaksTheSessionLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    SimulatorProcess server;
    PcUnderTest pc(PcSetup().withIni("SERVER=10.77.0.1\r\n").withLanguage(language));
    QVERIFY(pc.linkedAndLocked(server));
    server.send("MESSAGE Desk\\r\\nHello");
    QTRY_VERIFY(!pc.greeterWindows("^" + title + "$").isEmpty());
    QVERIFY(pc.openSession(server));
    QTRY_VERIFY(!pc.sessionWindows("^" + title + "$").isEmpty());
    QVERIFY(pc.greeterWindows("^" + title + "$").isEmpty());
}

// The server gone during a session: the session window says so where its
// web link was, and stops saying so when the server is back; with
// OFFLINELOCK, the session is locked once the server has been away that
// long, and the log says why.
void TestEndToEnd::serverLostDuringASession()
{
    auto server = std::make_unique<SimulatorProcess>();
    PcUnderTest pc(PcSetup().withIni("SERVER=10.77.0.1\r\nOFFLINELOCK=0.25\r\n")); // 15 s
    QVERIFY(pc.openSession(*server));
    // Where the sign goes: the link's line, below the Logout button.
    auto signArea = [&pc] {
        const QRect window = pc.sessionWindow().second;
        return QRect(window.x(), window.y() + 78, window.width(), 18);
    };
    QCOMPARE(redPixelsIn(signArea()), 0);

    server.reset(); // the server goes away
    QTRY_VERIFY_WITH_TIMEOUT(redPixelsIn(signArea()) > 20, 10000);
    QVERIFY(pc.lockWindow().isEmpty());

    server = std::make_unique<SimulatorProcess>();
    QVERIFY(server->waitFor("< NAME ") >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(redPixelsIn(signArea()), 0, 5000);
    QVERIFY(pc.lockWindow().isEmpty());
    QVERIFY(!pc.log().contains("OFFLINELOCK"));

    server.reset(); // away for good
    QTRY_VERIFY_WITH_TIMEOUT(!pc.lockWindow().isEmpty(), 25000);
    QVERIFY(pc.log().contains("No server for 0.25 minutes during a session: the PC is locked (OFFLINELOCK)"));
    QVERIFY(pc.endSession());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
