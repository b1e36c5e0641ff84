// The guard's line to a client it started and the rules by which it answers
// what the client reports.

#include "root-guard/guardrules.h"
#include "system/guardprotocol.h"

#include <QTest>

using GuardProtocol::Message;
using Action = GuardRules::Action;

// Registers Action with Qt's meta-type system so that QList<Action> can be a test column and be
// fetched with QFETCH in rules().
Q_DECLARE_METATYPE(Action)

class TestGuardRules : public QObject
{
    Q_OBJECT

private slots:
    void messages_data();
    void messages();
    void rules_data();
    void rules();
};

// Each row pairs a packet's text with the text the parsed message writes back; an empty second
// column means parseMessage must reject the packet.
void TestGuardRules::messages_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("understood"); // the message read back, or empty

    QTest::newRow("report") << QByteArray("REPORT locked=1 grab=0") << QByteArray("REPORT locked=1 grab=0");
    QTest::newRow("report unlocked") << QByteArray("REPORT locked=0 grab=1") << QByteArray("REPORT locked=0 grab=1");
    QTest::newRow("reboot") << QByteArray("REBOOT") << QByteArray("REBOOT");
    QTest::newRow("power-off") << QByteArray("POWEROFF") << QByteArray("POWEROFF");
    QTest::newRow("lower case") << QByteArray("reboot") << QByteArray();
    QTest::newRow("trailing blank") << QByteArray("REBOOT ") << QByteArray();
    QTest::newRow("not a digit") << QByteArray("REPORT locked=2 grab=1") << QByteArray();
    QTest::newRow("short") << QByteArray("REPORT locked=1 grab=") << QByteArray();
    QTest::newRow("long") << QByteArray("REPORT locked=1 grab=11") << QByteArray();
    QTest::newRow("other separator") << QByteArray("REPORT locked=1,grab=1") << QByteArray();
    // The length argument keeps the NUL as the seventh byte; built from the literal alone, the
    // array would stop before it and the row would test a plain REBOOT.
    QTest::newRow("NUL inside") << QByteArray("REBOOT\0", 7) << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("link down") << QByteArray("LINK down") << QByteArray("LINK down");
    QTest::newRow("link up") << QByteArray("LINK up 10.0.0.1") << QByteArray("LINK up 10.0.0.1");
    QTest::newRow("link up, no host") << QByteArray("LINK up ") << QByteArray();
    QTest::newRow("link up, blank in the host") << QByteArray("LINK up a b") << QByteArray();
    QTest::newRow("link up, control byte") << QByteArray("LINK up a\x1b") << QByteArray();
    // The host may be 255 bytes long but not 256, as this row and the next one fix the limit.
    QTest::newRow("link up, longest host") << "LINK up " + QByteArray(255, 'h') << "LINK up " + QByteArray(255, 'h');
    QTest::newRow("link up, host too long") << "LINK up " + QByteArray(256, 'h') << QByteArray();

    // A HOOK or OPEN carries the rest of the packet, blanks and all, as its
    // one argument: not empty, no NUL byte, at most MaxArgumentSize bytes.
    const QByteArray longest(GuardProtocol::MaxArgumentSize, 'x');
    // Each body of rows runs once for HOOK and once for OPEN; the lambda names every row after its
    // word, such as "HOOK accepted".
    for (const char *word : {"HOOK", "OPEN"}) {
        const QByteArray w(word);
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s %s", word, name); };
        row("accepted") << w + " sleep 4; touch '/tmp/a b'" << w + " sleep 4; touch '/tmp/a b'";
        // Only the first blank separates the word from the argument, so the argument here is " x "
        // with both of its blanks kept.
        row("leading blank kept") << w + "  x " << w + "  x ";
        row("empty") << w + ' ' << QByteArray();
        row("no blank") << w << QByteArray();
        row("lower case") << w.toLower() + " x" << QByteArray();
        // The explicit length of 4 keeps the NUL between a and b inside the argument.
        row("NUL inside") << w + QByteArray(" a\0b", 4) << QByteArray();
        // An argument of exactly MaxArgumentSize bytes goes through, and one more byte makes the
        // parser reject the packet.
        row("exactly the longest") << w + ' ' + longest << w + ' ' + longest;
        row("one byte too long") << w + ' ' + longest + 'x' << QByteArray();
    }
}

// Checks the parser and the writers together: a packet that is understood must come back byte for
// byte from the writer that matches its kind.
void TestGuardRules::messages()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, understood);
    // The string_view carries the explicit size, so an embedded NUL or an empty packet reaches the
    // parser as it is.
    const auto message = GuardProtocol::parseMessage(std::string_view(text.constData(), size_t(text.size())));
    // Whether a message was parsed must match whether the row expects text back; rejected packets
    // end the row here.
    QCOMPARE(message.has_value(), !understood.isEmpty());
    if (!message)
        return;
    QByteArray back;
    switch (message->kind) {
    case Message::Kind::Report:
        back = GuardProtocol::reportText(message->report);
        break;
    case Message::Kind::Request:
        back = GuardProtocol::requestText(message->request);
        break;
    case Message::Kind::Hook:
    // Hook and OpenLink messages differ only in their prefix, so one writer rebuilds both; the
    // writer returns an optional, and the row fails if it gives nothing.
    case Message::Kind::OpenLink: {
        const auto prefix = message->kind == Message::Kind::Hook ? GuardProtocol::HookPrefix
                                                                 : GuardProtocol::OpenPrefix;
        const auto packet = GuardProtocol::argumentText(prefix, message->argument);
        QVERIFY(packet);
        back = QByteArray(packet->data(), qsizetype(packet->size()));
        break;
    }
    case Message::Kind::Link:
        // A Link message is rebuilt from its up/down flag and its host, which is kept in the
        // argument.
        back = QByteArray::fromStdString(*GuardProtocol::linkText(message->linked, message->argument));
        break;
    }
    QCOMPARE(back, understood);
}

// A rules case is a list of steps, each "TIME EVENT" with the action the
// rules must answer: "start", "report LG" (L and G are 0 or 1), "exit N"
// (N = -1 for a signal), "check", "ending" (the guard is ending the session),
// "ended" (the session was ended).
void TestGuardRules::rules_data()
{
    // The two lists must be of the same length: one expected action for each step.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<Action>>("actions");
    // Short local names keep the expected lists of the rows readable.
    const Action None = Action::None, Restart = Action::Restart, End = Action::EndSession,
                 Leave = Action::LeaveEnded;

    QTest::newRow("reporting client is left alone")
        << QStringList{"0 start", "100 report 11", "1500 report 11", "3000 report 11", "4999 check"}
        << QList<Action>{None, None, None, None, None};
    // The report comes at 300, the check at 2300 still answers None, and the check at 2301 answers
    // Restart: only silence of more than 2000 ms after a report counts as a hang.
    QTest::newRow("silent for 2 s after a report: restarted")
        << QStringList{"0 start", "300 report 11", "2300 check", "2301 check"}
        << QList<Action>{None, None, None, Restart};
    // Before the first report the client gets 10000 ms: the check at 10000 passes and the one at
    // 10001 restarts.
    QTest::newRow("no first report within 10 s: restarted")
        << QStringList{"0 start", "10000 check", "10001 check"}
        << QList<Action>{None, None, Restart};
    QTest::newRow("status 0 is meant") << QStringList{"0 start", "500 exit 0"} << QList<Action>{None, Leave};
    QTest::newRow("killed or failed: restarted")
        << QStringList{"0 start", "500 exit -1", "600 start", "900 exit 1"}
        << QList<Action>{None, Restart, None, Restart};
    // The exits at 1000, 2000 and 59000 make a third restart, and the first and last of them lie
    // 58000 ms apart, so the session ends.
    QTest::newRow("third restart within 60 s ends the session")
        << QStringList{"0 start", "1000 exit -1", "1000 start", "2000 exit -1", "2000 start", "59000 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, End};
    // Here the first and third exits lie exactly 60000 ms apart, which counts as outside the
    // window, so only a restart follows.
    QTest::newRow("restarts spread over more than 60 s")
        << QStringList{"0 start", "1000 exit -1", "1000 start", "40000 exit -1", "40000 start", "61000 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, Restart};
    // The restarts answered to the checks at 2200 and 4400 count like exits, so the crash at 4500
    // is the third restart and ends the session.
    QTest::newRow("a hang counts as a restart")
        << QStringList{"0 start", "100 report 11", "2200 check", "2200 start", "2300 report 01",
                       "4400 check", "4400 start", "4500 exit 139"}
        << QList<Action>{None, None, Restart, None, None, Restart, None, End};
    // The ended step clears the count, so the next exit is again only a restart.
    QTest::newRow("an ended session starts a fresh count")
        << QStringList{"0 start", "100 exit -1", "100 start", "200 exit -1", "200 start", "300 exit -1",
                       "300 ended", "300 start", "400 exit -1"}
        << QList<Action>{None, Restart, None, Restart, None, End, None, None, Restart};
    // The count starts with the first report of locked without the grab, at 500; the check at
    // 10400 passes, and the check at 10500, 10000 ms on, ends the session.
    QTest::newRow("locked without the keyboard for 10 s ends the session")
        << QStringList{"0 start", "500 report 10", "1500 report 10", "9000 report 10", "10000 report 10",
                       "10400 check", "10500 report 10", "10500 check"}
        << QList<Action>{None, None, None, None, None, None, None, End};
    // The report with the grab at 6000 clears the count; it starts again at 7000, so the check at
    // 15000 passes and the one at 17000 ends the session.
    QTest::newRow("the grab back in between starts the count again")
        << QStringList{"0 start", "500 report 10", "6000 report 11", "7000 report 10", "15000 report 10",
                       "15000 check", "17000 report 10", "17000 check"}
        << QList<Action>{None, None, None, None, None, None, None, End};
    // After the ending step, no number of crashes or failures gives EndSession; each one only
    // restarts.
    QTest::newRow("while the session is ended, restarts never end it")
        << QStringList{"0 ending", "0 start", "100 exit -1", "100 start", "200 exit -1", "200 start", "300 exit 1",
                       "300 start", "400 exit -1"}
        << QList<Action>{None, None, Restart, None, Restart, None, Restart, None, Restart};
    QTest::newRow("while the session is ended, status 0 restarts")
        << QStringList{"0 ending", "0 start", "100 exit 0"} << QList<Action>{None, None, Restart};
    // A hang while the session is ending is still restarted once the 2000 ms of silence have
    // passed.
    QTest::newRow("while the session is ended, a hang restarts")
        << QStringList{"0 ending", "0 start", "100 report 11", "2101 check"} << QList<Action>{None, None, None, Restart};
    QTest::newRow("while the session is ended, the missing grab is not acted on")
        << QStringList{"0 ending", "0 start", "500 report 10", "10000 report 10", "11000 report 10", "11000 check"}
        << QList<Action>{None, None, None, None, None, None};
    // The ended step that follows ending restores the normal rules, so the three exits at 200, 300
    // and 400 end the session again.
    QTest::newRow("once ended, the count starts afresh")
        << QStringList{"0 ending", "0 start", "100 exit -1", "100 ended", "100 start", "200 exit -1", "200 start",
                       "300 exit -1", "300 start", "400 exit -1"}
        << QList<Action>{None, None, Restart, None, None, Restart, None, Restart, None, End};
    // Reports of unlocked without the grab are an open session, and the rules never act on them,
    // even after 29500 ms.
    QTest::newRow("unlocked without the keyboard is a session")
        << QStringList{"0 start", "500 report 00", "1500 report 00", "2500 report 00", "30000 report 00",
                       "30000 check"}
        << QList<Action>{None, None, None, None, None, None};
}

// Replays the steps on a single GuardRules. Only exit and check return an action; every other step
// must answer None.
void TestGuardRules::rules()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<Action>, actions);
    QCOMPARE(steps.size(), actions.size());
    GuardRules rules;
    for (int i = 0; i < steps.size(); ++i) {
        // A step reads as its time in ms, the event, and an optional argument.
        const QStringList words = steps[i].split(' ');
        const qint64 now = words[0].toLongLong();
        const QString event = words[1];
        Action action = Action::None;
        if (event == "start") {
            rules.clientStarted(now);
        } else if (event == "report") {
            // The two characters of the argument are the locked flag and then the grab flag.
            rules.reportReceived(now, {words[2][0] == '1', words[2][1] == '1'});
        } else if (event == "exit") {
            action = rules.clientExited(now, words[2].toInt());
        } else if (event == "check") {
            action = rules.check(now);
        } else if (event == "ended") {
            rules.sessionEnded();
        } else if (event == "ending") {
            rules.sessionEnding();
        } else {
            QFAIL(qPrintable("unknown step " + steps[i]));
        }
        // On a mismatch the message names the step and the reason the rules gave, which is the
        // quickest way to find which rule fired.
        QVERIFY2(action == actions[i], qPrintable(QStringLiteral("step %1 (%2): got %3, reason: %4")
                                                      .arg(i).arg(steps[i]).arg(int(action))
                                                      .arg(QString::fromStdString(rules.reason()))));
        // Every action other than None must come with a reason.
        if (action != Action::None)
            QVERIFY(!rules.reason().empty());
    }
}

// The rules need no display, so the test runs with a core application only.
QTEST_GUILESS_MAIN(TestGuardRules)
#include "tst_guardrules.moc"
