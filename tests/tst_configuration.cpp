/*
 * Tests the orbin.ini loader and its helpers. The helpers are tested directly: the file name
 * beside the program, the DISABLE switch and offline-lock minutes. The reading tests write a file
 * into a program folder and pass it to loadConfigurationFile with a fresh CafeState and a
 * RecordingTarget. Each test then checks three results: a one-line summary of the state, the
 * ordered list of calls made on the windows, and the log file. init runs before every test, so no
 * setting or log entry carries over from an earlier row.
 */
#include "core/cafestate.h"
#include "core/configuration.h"
#include "core/logfile.h"
#include "testkit.h"

#include <QFile>
#include <QTest>

namespace {
// Records what the configuration asks of the windows, in order.
class RecordingTarget : public ConfigurationTarget
{
public:
    // Each override appends the file's key and the value it was given as one entry, so an expected
    // list reads like the lines of orbin.ini.
    void loadBackground(const QByteArray &fileName) override { calls << "BACKGROUND " + fileName; }
    void setLogoutEnabled(bool enabled) override { calls << "LOGOUT " + on(enabled); }
    void setLinkText(const QByteArray &text) override { calls << "HREF " + text; }
    void setTimeRowVisible(bool show) override { calls << "SHOWTIME " + on(show); }
    void setPriceRowVisible(bool show) override { calls << "SHOWPRICE " + on(show); }
    void setLimitRowVisible(bool show) override { calls << "SHOWLIMIT " + on(show); }
    void setCafeName(const QByteArray &name) override { calls << "CAFENAME " + name; }
    void setLook(Look look) override { calls << "LOOK " + lookName(look); }
    void loadLogo(const QByteArray &fileName) override { calls << "LOGO " + fileName; }
    // Public so tests compare it whole with a row's list; order and repeats both count.
    QByteArrayList calls;

private:
    static QByteArray on(bool value) { return value ? "on" : "off"; }
};

// Puts the six state fields the loader sets into one string, so a failed comparison shows the
// whole state at once.
QByteArray settingsSummary(const CafeState &state)
{
    return "server[" + state.serverHost + "] login[" + (state.loginEnabled ? "on" : "off") + "] onlogin["
           + state.onLoginCommand + "] onlogout[" + state.onLogoutCommand + "] onundo["
           + state.onUndoCommand + "] onpay[" + state.onPayCommand + "]";
}

// The summary of a CafeState no line has touched: login on, every text empty.
const QByteArray Defaults = "server[] login[on] onlogin[] onlogout[] onundo[] onpay[]";
} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void fileNameBesideProgram_data();
    void fileNameBesideProgram();
    void switches_data();
    void switches();
    void offlineLock_data();
    void offlineLock();
    void reading_data();
    void reading();
    void unusableFileIsLogged_data();
    void unusableFileIsLogged();

private:
    // Turns a name inside the program folder into an encoded path, the form loadConfigurationFile
    // and LogFileName comparisons take.
    QByteArray path(const char *name) const { return QFile::encodeName(m_folder.filePath(QString::fromLatin1(name))); }
    ProgramFolder m_folder;
    CafeState m_state;
};

// Qt Test calls this before every row of every test function.
void TestConfiguration::init()
{
    m_state = CafeState();
    // With no log at the start, a log file existing afterwards proves the row wrote it.
    m_folder.removeLog();
}

void TestConfiguration::fileNameBesideProgram_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QByteArray>("file");
    // The extension is swapped for .ini, or .ini is added when there is none; the folder part is
    // kept as given.
    QTest::newRow("absolute") << QByteArray("/opt/orbin/orbin") << QByteArray("/opt/orbin/orbin.ini");
    QTest::newRow("relative") << QByteArray("./bin/orbin.exe") << QByteArray("./bin/orbin.ini");
    QTest::newRow("bare name") << QByteArray("orbin") << QByteArray("orbin.ini");
    QTest::newRow("root folder") << QByteArray("/orbin") << QByteArray("/orbin.ini");
}

void TestConfiguration::fileNameBesideProgram()
{
    QFETCH(QByteArray, program);
    QTEST(configurationFileName(program), "file");
}

void TestConfiguration::switches_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("on");
    // Only the word DISABLE turns a switch off, in any case; blanks are not trimmed, so "DISABLE "
    // and " disable" stay on, as do "no", "0" and empty.
    QTest::newRow("DISABLE") << QByteArray("DISABLE") << false;
    QTest::newRow("lower case") << QByteArray("disable") << false;
    QTest::newRow("mixed case") << QByteArray("DiSaBle") << false;
    QTest::newRow("trailing blank") << QByteArray("DISABLE ") << true;
    QTest::newRow("leading blank") << QByteArray(" disable") << true;
    QTest::newRow("no") << QByteArray("no") << true;
    QTest::newRow("zero") << QByteArray("0") << true;
    QTest::newRow("empty") << QByteArray() << true;
}

void TestConfiguration::switches()
{
    QFETCH(QByteArray, value);
    QTEST(isSwitchOn(value), "on");
}

void TestConfiguration::offlineLock_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("milliseconds"); // -1: refused, the setting left alone
    // Minutes become milliseconds: 10 × 60000 = 600000, 0.5 → 30000, and 0.05 → 3000, the smallest
    // accepted.
    QTest::newRow("whole minutes") << QByteArray("10") << 600000;
    QTest::newRow("a fraction, blanks around") << QByteArray(" 0.5 ") << 30000;
    QTest::newRow("the shortest") << QByteArray("0.05") << 3000;
    QTest::newRow("a week") << QByteArray("10080") << 604800000;
    // 0.01 minutes would be 600 ms, below the 0.05 floor, so it is refused; so are 10081 (over
    // 10080, a week) and anything not a finite number.
    QTest::newRow("too short") << QByteArray("0.01") << -1;
    QTest::newRow("zero") << QByteArray("0") << -1;
    QTest::newRow("negative") << QByteArray("-5") << -1;
    QTest::newRow("beyond a week") << QByteArray("10081") << -1;
    QTest::newRow("words") << QByteArray("ten") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("not a number") << QByteArray("nan") << -1;
}

void TestConfiguration::offlineLock()
{
    QFETCH(QByteArray, value);
    QFETCH(int, milliseconds);
    // Starts at -1 so a refused value must leave it untouched, matching the column's -1.
    int got = -1;
    QCOMPARE(offlineLockMillisecondsFrom(value, got), milliseconds >= 0);
    QCOMPARE(got, milliseconds);

    // Read from the file: a refused value is logged with its line.
    QFile file(QFile::decodeName(path("orbin.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("SERVER=x\nOFFLINELOCK=" + value + "\n");
    file.close();
    RecordingTarget target;
    loadConfigurationFile(path("orbin.ini"), m_state, target);
    // A refused value leaves the state's setting at the value these rows expect for a fresh state,
    // 0, hence qMax.
    QCOMPARE(m_state.offlineLockMilliseconds, qMax(milliseconds, 0));
    // init removed the log, so it exists exactly when the value was refused and logged.
    QCOMPARE(QFile::exists(QFile::decodeName(LogFileName)), milliseconds < 0);
}

void TestConfiguration::reading_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QByteArrayList>("calls");
    QTest::addColumn<QByteArrayList>("logged"); // what each entry says, in this order

    // Nothing in the file: defaults, no calls, and no log file at all.
    QTest::newRow("empty file") << QByteArray() << Defaults << QByteArrayList() << QByteArrayList();
    // LOGIN only changes the state and makes no call; SHOWPRICE=yes counts as on; calls come in
    // file order.
    QTest::newRow("every key")
        << QByteArray("BACKGROUND=/srv/bg.png\nONLOGIN=a\nONLOGOUT=b\nONUNDO=c\nONPAY=d\n"
                      "LOGIN=DISABLE\nLOGOUT=disable\nHREF=www.cafe.test\nSERVER=10.1.1.1\n"
                      "SHOWTIME=DISABLE\nSHOWPRICE=yes\nSHOWLIMIT=disable")
        << QByteArray("server[10.1.1.1] login[off] onlogin[a] onlogout[b] onundo[c] onpay[d]")
        << QByteArrayList{"BACKGROUND /srv/bg.png", "LOGOUT off", "HREF www.cafe.test",
                          "SHOWTIME off", "SHOWPRICE on", "SHOWLIMIT off"} << QByteArrayList();
    // Keys match in any case, and blanks and tabs around a key are dropped.
    QTest::newRow("key case and blanks") << QByteArray("  server\t=x\n oNlOgIn =y\n")
                                         << QByteArray("server[x] login[on] onlogin[y] onlogout[] onundo[] onpay[]")
                                         << QByteArrayList() << QByteArrayList();
    // The value is everything after the first =, blanks and later = signs included.
    QTest::newRow("value untrimmed, further = kept")
        << QByteArray("SERVER= 10.0.0.9\nONPAY=echo a=b \n")
        << QByteArray("server[ 10.0.0.9] login[on] onlogin[] onlogout[] onundo[] onpay[echo a=b ]")
        << QByteArrayList() << QByteArrayList();
    // A carriage return before the newline is not part of the value.
    QTest::newRow("crlf like lf") << QByteArray("SERVER=host\r\nONLOGIN=run\r\nHREF=x\r\n")
                                  << QByteArray("server[host] login[on] onlogin[run] onlogout[] onundo[] onpay[]")
                                  << QByteArrayList{"HREF x"} << QByteArrayList();
    // A repeated key overwrites the state, but each line still makes its own call.
    QTest::newRow("last one wins, background each time")
        << QByteArray("SERVER=a\nBACKGROUND=1.bmp\nSERVER=b\nBACKGROUND=2.png\nSHOWTIME=DISABLE\nSHOWTIME=DISABLE")
        << QByteArray("server[b] login[on] onlogin[] onlogout[] onundo[] onpay[]")
        << QByteArrayList{"BACKGROUND 1.bmp", "BACKGROUND 2.png", "SHOWTIME off", "SHOWTIME off"} << QByteArrayList();
    QTest::newRow("comments, unknown keys, no =")
        << QByteArray("# SERVER=x\n#comment\n\n ; old\nSERVERX=y\n=z\nLOGIN\nSERVER\nSERVR=10.0.0.1\nfoo=bar\n")
        << Defaults << QByteArrayList()
        << QByteArrayList{"orbin.ini, line 5: unknown key SERVERX, ignored; did you mean SERVER?",
                          "orbin.ini, line 6: no key before =, ignored",
                          "orbin.ini, line 7: LOGIN is not KEY=value, ignored",
                          "orbin.ini, line 8: SERVER is not KEY=value, ignored",
                          "orbin.ini, line 9: unknown key SERVR, ignored; did you mean SERVER?",
                          "orbin.ini, line 10: unknown key FOO, ignored"};
    // CAFENAME is passed as written, markup included. LOOK is matched in any case and passed as
    // its lower-case name, and an unknown look is logged, not passed.
    QTest::newRow("the owner's look")
        << QByteArray("CAFENAME=Net & Co <b>\nLOOK=Modern\nLOGO=logo.png\nLOOK=modern-light\nLOOK=fancy\nLOOK=classic")
        << Defaults
        << QByteArrayList{"CAFENAME Net & Co <b>", "LOOK modern", "LOGO logo.png", "LOOK modern-light",
                          "LOOK classic"}
        << QByteArrayList{"orbin.ini, line 5: LOOK=fancy is not classic, modern or modern-light, ignored"};
    // An empty value still makes the call, with an empty file name.
    QTest::newRow("empty background value") << QByteArray("BACKGROUND=\n") << Defaults
                                            << QByteArrayList{"BACKGROUND "} << QByteArrayList();
    // A 100000-character value passes whole. The line of binary bytes is logged as an unknown key,
    // and only the text before the key is checked.
    QTest::newRow("binary and long line")
        << (QByteArray("HREF=") + QByteArray(100000, 'w') + "\n" + QByteArray("\0\xff=\x01\n", 5)
            + "SERVER=s")
        << QByteArray("server[s] login[on] onlogin[] onlogout[] onundo[] onpay[]")
        << QByteArrayList{"HREF " + QByteArray(100000, 'w')}
        << QByteArrayList{"orbin.ini, line 2: unknown key "};
    // 25 bad lines: the first 20 are logged one by one, then one entry counts the other 5.
    QByteArray junk;
    for (int i = 1; i <= 25; ++i)
        junk += "JUNK" + QByteArray::number(i) + "=x\n";
    QByteArrayList junkLogged;
    for (int i = 1; i <= 20; ++i)
        junkLogged << "line " + QByteArray::number(i) + ": unknown key JUNK" + QByteArray::number(i) + ", ignored";
    QTest::newRow("a file of junk: twenty entries and a count")
        << junk << Defaults << QByteArrayList() << (junkLogged << "orbin.ini: 5 more lines ignored");
}

void TestConfiguration::reading()
{
    QFETCH(QByteArray, content);
    QFile file(QFile::decodeName(path("orbin.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();

    RecordingTarget target;
    loadConfigurationFile(path("orbin.ini"), m_state, target);
    QTEST(settingsSummary(m_state), "settings");
    QTEST(target.calls, "calls");
    QFETCH(QByteArrayList, logged);
    // An empty list means the loader must not have created the log.
    if (logged.isEmpty()) {
        QVERIFY(!QFile::exists(QFile::decodeName(LogFileName))); // nothing logged
        return;
    }
    const QByteArray text = logContents();
    qsizetype at = 0;
    for (const QByteArray &entry : logged) {
        // Each entry is searched from where the previous one was found, so the entries must appear
        // in the row's order.
        at = text.indexOf(entry, at);
        QVERIFY2(at >= 0, entry.constData());
    }
    // One "ignored" per expected entry; with 25 junk lines that is 20 lines plus the trailer "5
    // more lines ignored", 21 in all.
    QCOMPARE(text.count("ignored"), logged.size());
    // The NUL from the binary row must not reach the log.
    QVERIFY(!text.contains('\0'));
}

void TestConfiguration::unusableFileIsLogged_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QByteArray>("entry");
    // The entry is the text the log is expected to give as the reason the file could not be read.
    QTest::newRow("missing") << QByteArray("absent.ini") << false << QByteArray("File not found");
    // Opening a folder for reading fails whoever runs the test, root included.
    QTest::newRow("unreadable") << QByteArray("folder.ini") << true << QByteArray("file to open is a directory");
}

void TestConfiguration::unusableFileIsLogged()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, folder);
    QFETCH(QByteArray, entry);
    // A folder with the file's name makes opening it for reading fail.
    if (folder)
        QVERIFY(QDir(m_folder.path()).mkpath(QFile::decodeName(name)));
    RecordingTarget target;
    loadConfigurationFile(path(name.constData()), m_state, target);
    // A file that cannot be read changes no setting and makes no call.
    QCOMPARE(settingsSummary(m_state), Defaults);
    QVERIFY(target.calls.isEmpty());
    // One entry, saying why.
    const QByteArray content = logContents();
    // The log must end with one entry: the path, ": ", the reason, then a blank line, in CRLF line
    // ends.
    QVERIFY2(content.endsWith("\r\n" + path(name.constData()) + ": " + entry + "\r\n\r\n"), content.constData());
    // A single blank-line separator means exactly one entry was written.
    QCOMPARE(content.count("\r\n\r\n"), 1);
}

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
