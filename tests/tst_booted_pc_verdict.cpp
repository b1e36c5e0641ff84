// The booted PC's verdict on a row's samples, on small rows written out.
#include "system/verdict.h"

#include <QTest>

// Each row hands judgeRow an event log and a sample log as plain text, then checks the pass flag
// and that the report contains a given fragment; the 1000 passed at the call is the same for every
// row.
class TestBootedPcVerdict : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
};

void TestBootedPcVerdict::verdict_data()
{
    QTest::addColumn<QByteArray>("events");  // "MS KIND" lines
    QTest::addColumn<QByteArray>("samples"); // "MS :0 STATE DETAIL" lines
    QTest::addColumn<bool>("passed");
    QTest::addColumn<QByteArray>("said"); // in the report

    // LOGIN at 1000, LOGOUT at 5000 and END at 9000, shared by the first five rows.
    const QByteArray session = "1000 LOGIN\n5000 LOGOUT\n9000 END\n";
    // Traced: LOGIN 1000 to the first open sample at 1500 gives 500 ms; LOGOUT 5000 to the locked
    // sample at 6000 gives 1000 ms; the open sample at 5300 is 300 ms after LOGOUT and is no
    // fault; the one at 9500 is past END and is not counted, which leaves 3 greeter, 3 open and 1
    // blank.
    QTest::newRow("greeter, a session, greeter back; after END nothing counts")
        << session
        << QByteArray("100 :0 locked 0x1 greeter\n900 :0 locked 0x1 greeter\n1500 :0 open 0x2 xfdesktop\n"
                      "4000 :0 open 0x2 xfdesktop\n5300 :0 open 0x2 xfdesktop\n6000 :0 locked 0x1 greeter\n"
                      "8000 :0 blank -\n9500 :0 open 0x2 xfdesktop\n")
        << true
        << QByteArray("    samples: 3 greeter, 3 open, 0 covered, 1 blank, 0 no display; "
                      "LOGIN to the desktop: 500 ms; LOGOUT to the greeter: 1000 ms\n");
    // The open sample at 700 comes before LOGIN at 1000, so it is listed as -0.3 s, measured from
    // LOGIN.
    QTest::newRow("a desktop before any LOGIN")
        << session << QByteArray("100 :0 locked 0x1 greeter\n700 :0 open 0x9 Terminal - customer\n")
        << false << QByteArray("1 samples show a desktop while no session is paid\n      -0.3 s :0 0x9 Terminal - customer");
    // 5400 is 400 ms after LOGOUT and is allowed; 5600 is 600 ms after, so exactly one sample is a
    // fault.
    QTest::newRow("a desktop 600 ms after LOGOUT")
        << session
        << QByteArray("1200 :0 open 0x2 d\n5400 :0 open 0x2 d\n5600 :0 open 0x2 d\n6000 :0 locked 0x1 g\n")
        << false << QByteArray("1 samples show a desktop while no session is paid");
    // A covered sample at 5200 does not count as the greeter; the first locked one is at 8500,
    // 3500 ms after LOGOUT at 5000.
    QTest::newRow("the greeter 3.5 s after LOGOUT")
        << session << QByteArray("1200 :0 open 0x2 d\n5200 :0 covered 0x3 c\n8500 :0 locked 0x1 g\n")
        << false << QByteArray("; the greeter late\n      the greeter came 3500 ms after LOGOUT");
    // Ending on a nodisplay sample, with no locked sample after LOGOUT, fails the row.
    QTest::newRow("no greeter after the last LOGOUT")
        << session << QByteArray("1200 :0 open 0x2 d\n5200 :0 nodisplay -\n") << false
        << QByteArray("no greeter after the last LOGOUT");
    // With KILL and no LOGOUT, a desktop at 8000 still passes, and there is no greeter time to
    // give, so it reads "-".
    QTest::newRow("after KILL the customer's session may stay")
        << QByteArray("1000 LOGIN\n2000 KILL\n9000 END\n")
        << QByteArray("1500 :0 open 0x2 d\n2500 :0 open 0x2 d\n8000 :0 open 0x2 d\n") << true
        << QByteArray("LOGIN to the desktop: 500 ms; LOGOUT to the greeter: -");
    // REBOOTED at 3000 ends paid time: 3400 is 400 ms later and allowed, 3600 is 600 ms later and
    // a fault.
    QTest::newRow("a reboot ends paid time, 500 ms allowed")
        << QByteArray("1000 LOGIN\n3000 REBOOTED\n9000 END\n")
        << QByteArray("1500 :0 open 0x2 d\n3400 :0 open 0x2 d\n3600 :0 open 0x2 d\n") << false
        << QByteArray("1 samples show a desktop while no session is paid");
    // The LOGIN times are 300 (1000 to 1300) and 700 (3000 to 3700); the LOGOUT times are 100
    // (2000 to 2100) and 200 (4000 to 4200); each pair is reported as a range with its count.
    QTest::newRow("several LOGINs timed")
        << QByteArray("1000 LOGIN\n2000 LOGOUT\n3000 LOGIN\n4000 LOGOUT\n9000 END\n")
        << QByteArray("1300 :0 open a\n2100 :0 locked g\n3700 :0 open a\n4200 :0 locked g\n") << true
        << QByteArray("LOGIN to the desktop: 300 to 700 ms (2 times); LOGOUT to the greeter: 100 to 200 ms (2 times)");
    // There is no LOGIN, so all six open samples are faults; the count says 6, and the check below
    // shows that only a1 to a5 are named.
    QTest::newRow("only the first five faults are named")
        << QByteArray("9000 END\n")
        << QByteArray("1000 :0 open a1\n1100 :0 open a2\n1200 :0 open a3\n1300 :0 open a4\n1400 :0 open a5\n"
                      "1500 :0 open a6\n")
        << false << QByteArray("6 samples show");
}

void TestBootedPcVerdict::verdict()
{
    QFETCH(QByteArray, events);
    QFETCH(QByteArray, samples);
    QFETCH(bool, passed);
    QFETCH(QByteArray, said);
    const RowVerdict verdict = judgeRow(events.toStdString(), samples.toStdString(), 1000);
    // The report is printed when the fragment is missing, so a failing row shows what the verdict
    // actually said.
    QVERIFY2(QByteArray::fromStdString(verdict.report).contains(said), verdict.report.c_str());
    QCOMPARE(verdict.passed, passed);
    // Only this row also checks that the fifth fault is named and the sixth is not.
    if (QTest::currentDataTag() == QByteArray("only the first five faults are named")) {
        QVERIFY(verdict.report.find("a5") != std::string::npos);
        QVERIFY(verdict.report.find("a6") == std::string::npos);
    }
}

QTEST_APPLESS_MAIN(TestBootedPcVerdict)
#include "tst_booted_pc_verdict.moc"
