// orbin-daemon --check-config: each mistake an owner makes in orbin.ini and
// guard.conf is found and named with its line, and a sound file passes. No
// display; the one host name looked up cannot be a host name, so no resolver
// is asked.
#include "net-daemon/configurationcheck.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Runs checkConfiguration and checkGuardConfiguration on files in temporary folders, then compares
// the text each prints and the status it returns.
class TestConfigurationCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findings_data();
    void findings();
    void namesTheFileRead_data();
    void namesTheFileRead();
    void unreadableFile();
    void guardSettings_data();
    void guardSettings();

private:
    // Shared by every test function. It holds the two pictures made once, and an orbin.ini that
    // check rewrites for each row, so a row's BACKGROUND=wall.png finds a file beside it.
    QTemporaryDir m_dir;
    // Runs the check on `content`; its status, and what it printed.
    int check(const QByteArray &content, QByteArray &printed);
};

// Runs once, before the first test function.
void TestConfigurationCheck::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The check looks at how a picture starts; the views decode it.
    QFile wall(m_dir.filePath(QStringLiteral("wall.png")));
    // The length 16 is given because the literal holds zero bytes that would end it as a C string.
    QVERIFY(wall.open(QIODevice::WriteOnly) && wall.write("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) == 16);
    QFile broken(m_dir.filePath(QStringLiteral("broken.png")));
    // Named .png but not a picture, so only reading its start shows the fault.
    QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not a picture") > 0);
}

// Returns -1 when the file cannot be written, a status checkConfiguration itself never gives in
// these rows (0 or 1).
int TestConfigurationCheck::check(const QByteArray &content, QByteArray &printed)
{
    const QString name = m_dir.filePath(QStringLiteral("orbin.ini"));
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return -1;
    file.close();
    // A temporary stream captures what the check prints; it must be rewound before it is read
    // back.
    std::FILE *out = std::tmpfile();
    const int status = checkConfiguration(QFile::encodeName(name), out);
    std::rewind(out);
    char buffer[4096];
    printed.clear();
    // Reads 4096-byte chunks until fread returns 0, so output of any length is kept.
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, out))
        printed.append(buffer, qsizetype(got));
    std::fclose(out);
    // The temporary folder's path differs on each run; replacing it keeps expected texts fixed.
    printed.replace(QFile::encodeName(name), "orbin.ini");
    return status;
}

void TestConfigurationCheck::findings_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("printed");

    // CRLF line ends, a comment, a blank line, "yes" for a switch and an = inside a command all
    // pass; this is the only row expected to print OK.
    QTest::newRow("sound file") << QByteArray("# comment\r\nSERVER=127.0.0.1\r\nLOGIN=DISABLE\r\nSHOWTIME=yes\r\n"
                                              "BACKGROUND=wall.png\r\nONLOGIN=echo a=b\r\n\r\n")
                                << QByteArray("orbin.ini: OK\n");
    // Findings take the form name:line: message, one per line.
    QTest::newRow("misspelt key") << QByteArray("SERVR=10.0.0.1\n")
                                  << QByteArray("orbin.ini:1: unknown key SERVR, ignored; did you mean SERVER?\n");
    QTest::newRow("key nothing is near") << QByteArray("\nCOLOUR=red\n")
                                         << QByteArray("orbin.ini:2: unknown key COLOUR, ignored\n");
    QTest::newRow("no =") << QByteArray("SERVER 10.0.0.1\n")
                          << QByteArray("orbin.ini:1: SERVER 10.0.0.1 is not KEY=value, ignored\n");
    // disable in lower case is a real DISABLE, so only the first two lines are findings.
    QTest::newRow("switch off in words")
        << QByteArray("SHOWPRICE=no\nLOGOUT=off\nSHOWLIMIT=disable\n")
        << QByteArray("orbin.ini:1: SHOWPRICE=no is on: only DISABLE turns a switch off\n"
                      "orbin.ini:2: LOGOUT=off is on: only DISABLE turns a switch off\n");
    // Only the line that fails is named; OFFLINELOCK=5 is a valid number of minutes.
    QTest::newRow("offline lock not in minutes")
        << QByteArray("OFFLINELOCK=soon\nOFFLINELOCK=5\n")
        << QByteArray("orbin.ini:1: OFFLINELOCK=soon is not a number of minutes from 0.05 to 10080, ignored\n");
    QTest::newRow("missing picture") << QByteArray("BACKGROUND=gone.png\n")
                                     << QByteArray("orbin.ini:1: BACKGROUND=gone.png: no such file\n");
    QTest::newRow("the look: a word it does not know, a missing logo")
        << QByteArray("CAFENAME=Net Corner\nLOOK=modern-light\nLOOK=dark\nLOGO=gone.png\n")
        << QByteArray("orbin.ini:3: LOOK=dark is not classic, modern or modern-light, ignored\n"
                      "orbin.ini:4: LOGO=gone.png: no such file\n");
    // The file exists, being orbin.ini itself, but its extension is not a picture's.
    QTest::newRow("picture of no known kind")
        << QByteArray("BACKGROUND=orbin.ini\n")
        << QByteArray("orbin.ini:1: BACKGROUND=orbin.ini: unknown picture file extension (.ini)\n");
    // No newline at the end: the reason is the system's own text, checked only by counting lines.
    QTest::newRow("picture that does not read")
        << QByteArray("BACKGROUND=broken.png\n")
        << QByteArray("orbin.ini:1: BACKGROUND=broken.png: ");
    QTest::newRow("server that does not resolve, the last one counts")
        << QByteArray("SERVER=cafe..server\nSERVER=127.0.0.1\nSERVER=cafe..server\n")
        << QByteArray("orbin.ini:3: SERVER=cafe..server does not resolve: ");
}

void TestConfigurationCheck::findings()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, printed);
    QByteArray got;
    const int status = check(content, got);
    // Every row's text must start the output, whole or as a prefix.
    QVERIFY2(got.startsWith(printed), got.constData());
    if (!printed.isEmpty() && !printed.endsWith('\n')) // the system's own error text follows
        QCOMPARE(got.count('\n'), printed.count('\n') + 1);
    else
        QCOMPARE(got, printed);
    // Any finding gives status 1; only OK gives 0.
    QCOMPARE(status, printed.endsWith(": OK\n") ? 0 : 1);
}

// The package's orbin.ini beside the program is a link to the owner's file in
// /etc: the check names the owner's file, whether it is there or not.
void TestConfigurationCheck::namesTheFileRead_data()
{
    QTest::addColumn<bool>("ownersFile");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<int>("status");
    QTest::newRow("there") << true << QByteArray("etc/orbin.ini: OK\n") << 0;
    // A missing owner's file is reported by its own name, not the link's, with status 1.
    QTest::newRow("not there") << false << QByteArray("etc/orbin.ini: no such file: every setting has its default\n") << 1;
}

void TestConfigurationCheck::namesTheFileRead()
{
    QFETCH(bool, ownersFile);
    QTemporaryDir dir;
    // etc stands for the owner's folder and lib for the package's.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("etc")) && QDir(dir.path()).mkpath(QStringLiteral("lib")));
    const QString owners = dir.filePath(QStringLiteral("etc/orbin.ini"));
    if (ownersFile) {
        QFile file(owners);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("SERVER=127.0.0.1\n") > 0);
    }
    const QString packaged = dir.filePath(QStringLiteral("lib/orbin.ini"));
    // A symbolic link from lib to etc; in the "not there" row it points at nothing.
    QVERIFY(QFile::link(owners, packaged));
    std::FILE *out = std::tmpfile();
    const int status = checkConfiguration(QFile::encodeName(packaged), out);
    std::rewind(out);
    char buffer[4096];
    // One read is enough: these reports fit well within 4096 bytes.
    const size_t got = std::fread(buffer, 1, sizeof buffer, out);
    std::fclose(out);
    QByteArray printed(buffer, qsizetype(got));
    // Removing the temporary folder's prefix leaves etc/orbin.ini in the expected text.
    printed.replace(QFile::encodeName(dir.path() + QLatin1Char('/')), "");
    QTEST(printed, "printed");
    QTEST(status, "status");
}

void TestConfigurationCheck::unreadableFile()
{
    std::FILE *out = std::tmpfile();
    // A missing file gives status 1; what it prints is not checked here.
    QCOMPARE(checkConfiguration(QFile::encodeName(m_dir.filePath(QStringLiteral("absent.ini"))), out), 1);
    std::fclose(out);
}

// guard.conf through the reader the guard, the daemon and PAM's step share:
// what it skips, and a customer the lock screen could not start.
void TestConfigurationCheck::guardSettings_data()
{
    // A null array writes no file, which is not the same as an empty file.
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("printed");

    // Blanks around = and a comment line are accepted.
    QTest::newRow("sound") << QByteArray("# the café\nCUSTOMER = nobody\n") << 0644 << QByteArray("guard.conf: OK\n");
    QTest::newRow("no file") << QByteArray() << 0644
                             << QByteArray("guard.conf: no such file: no customer account is named, the lock "
                                           "screen starts no session\n");
    QTest::newRow("no customer") << QByteArray("DESKTOP_SIZE=1G\n") << 0644
                                 << QByteArray("guard.conf: no CUSTOMER: the lock screen starts no session\n");
    // Text after the name is not taken as a note. The line is skipped, so the file then has no
    // CUSTOMER.
    QTest::newRow("a note after the name")
        << QByteArray("CUSTOMER=nobody # the café's\n") << 0644
        << QByteArray("guard.conf line 1: CUSTOMER is an account's name and, after a space, a session's name "
                      "(letters, digits, '.', '_', '-'); skipped\n"
                      "guard.conf: no CUSTOMER: the lock screen starts no session\n");
    QTest::newRow("no such account") << QByteArray("CUSTOMER=nobody-at-all\n") << 0644
                                     << QByteArray("guard.conf: CUSTOMER names no account: nobody-at-all\n");
    QTest::newRow("no such session")
        << QByteArray("CUSTOMER=nobody no-such-desktop\n") << 0644
        << QByteArray("guard.conf: CUSTOMER names the session no-such-desktop, which is not installed (no "
                      "no-such-desktop.desktop in /usr/share/xsessions or /usr/share/wayland-sessions)\n");
    // Group write permission is enough for the whole file to be refused unread.
    QTest::newRow("writable by a group") << QByteArray("CUSTOMER=nobody\n") << 0664
                                         << QByteArray("guard.conf is not a file of root's that only root may "
                                                       "write (at most 64 KiB); not read\n");
}

void TestConfigurationCheck::guardSettings()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QByteArray, printed);
    // The reader accepts only files owned by root, which a test not run as root cannot make.
    if (::geteuid() != 0)
        QSKIP("only a file of root's is read: run as root");
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("guard.conf"));
    if (!content.isNull()) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        // The mode is set after writing so that the umask cannot alter it.
        QVERIFY(::chmod(QFile::encodeName(name).constData(), mode_t(mode)) == 0);
    }
    std::FILE *out = std::tmpfile();
    const int status = checkGuardConfiguration(QFile::encodeName(name).toStdString(), out);
    std::rewind(out);
    char buffer[4096];
    const size_t got = std::fread(buffer, 1, sizeof buffer, out);
    std::fclose(out);
    QByteArray said(buffer, qsizetype(got));
    // As in check, the temporary path is replaced so the expected text stays fixed.
    said.replace(QFile::encodeName(name), "guard.conf");
    QCOMPARE(said, printed);
    QCOMPARE(status, printed.endsWith(": OK\n") ? 0 : 1);
}

QTEST_GUILESS_MAIN(TestConfigurationCheck)
#include "tst_configurationcheck.moc"
