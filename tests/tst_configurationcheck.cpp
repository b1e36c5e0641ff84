// orbin --check-config: each mistake an owner makes in orbin.ini is found and
// named with its line, and a sound file passes. No display; the one host
// name looked up cannot be a host name, so no resolver is asked.
#include "gui-net-client/configurationcheck.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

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

private:
    QTemporaryDir m_dir;
    // Runs the check on `content`; its status, and what it printed.
    int check(const QByteArray &content, QByteArray &printed);
};

void TestConfigurationCheck::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(m_dir.filePath(QStringLiteral("wall.png"))));
    QFile broken(m_dir.filePath(QStringLiteral("broken.png")));
    QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not a picture") > 0);
}

int TestConfigurationCheck::check(const QByteArray &content, QByteArray &printed)
{
    const QString name = m_dir.filePath(QStringLiteral("orbin.ini"));
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return -1;
    file.close();
    std::FILE *out = std::tmpfile();
    const int status = checkConfiguration(QFile::encodeName(name), out);
    std::rewind(out);
    char buffer[4096];
    printed.clear();
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, out))
        printed.append(buffer, qsizetype(got));
    std::fclose(out);
    printed.replace(QFile::encodeName(name), "orbin.ini");
    return status;
}

void TestConfigurationCheck::findings_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("printed");

    QTest::newRow("sound file") << QByteArray("# comment\r\nSERVER=127.0.0.1\r\nLOGIN=DISABLE\r\nSHOWTIME=yes\r\n"
                                              "BACKGROUND=wall.png\r\nONLOGIN=echo a=b\r\n\r\n")
                                << QByteArray("orbin.ini: OK\n");
    QTest::newRow("misspelt key") << QByteArray("SERVR=10.0.0.1\n")
                                  << QByteArray("orbin.ini:1: unknown key SERVR, ignored; did you mean SERVER?\n");
    QTest::newRow("key nothing is near") << QByteArray("\nCOLOUR=red\n")
                                         << QByteArray("orbin.ini:2: unknown key COLOUR, ignored\n");
    QTest::newRow("no =") << QByteArray("SERVER 10.0.0.1\n")
                          << QByteArray("orbin.ini:1: SERVER 10.0.0.1 is not KEY=value, ignored\n");
    QTest::newRow("switch off in words")
        << QByteArray("SHOWPRICE=no\nLOGOUT=off\nSHOWLIMIT=disable\n")
        << QByteArray("orbin.ini:1: SHOWPRICE=no is on: only DISABLE turns a switch off\n"
                      "orbin.ini:2: LOGOUT=off is on: only DISABLE turns a switch off\n");
    QTest::newRow("offline lock not in minutes")
        << QByteArray("OFFLINELOCK=soon\nOFFLINELOCK=5\n")
        << QByteArray("orbin.ini:1: OFFLINELOCK=soon is not a number of minutes from 0.05 to 10080, ignored\n");
    QTest::newRow("missing picture") << QByteArray("BACKGROUND=gone.png\n")
                                     << QByteArray("orbin.ini:1: BACKGROUND=gone.png: no such file\n");
    QTest::newRow("the look: a word it does not know, a missing logo")
        << QByteArray("CAFENAME=Net Corner\nLOOK=modern-light\nLOOK=dark\nLOGO=gone.png\n")
        << QByteArray("orbin.ini:3: LOOK=dark is not classic, modern or modern-light, ignored\n"
                      "orbin.ini:4: LOGO=gone.png: no such file\n");
    QTest::newRow("picture of no known kind")
        << QByteArray("BACKGROUND=orbin.ini\n")
        << QByteArray("orbin.ini:1: BACKGROUND=orbin.ini: unknown picture file extension (.ini)\n");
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
    QVERIFY2(got.startsWith(printed), got.constData());
    if (!printed.isEmpty() && !printed.endsWith('\n')) // the system's own error text follows
        QCOMPARE(got.count('\n'), printed.count('\n') + 1);
    else
        QCOMPARE(got, printed);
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
    QTest::newRow("not there") << false << QByteArray("etc/orbin.ini: no such file: every setting has its default\n") << 1;
}

void TestConfigurationCheck::namesTheFileRead()
{
    QFETCH(bool, ownersFile);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("etc")) && QDir(dir.path()).mkpath(QStringLiteral("lib")));
    const QString owners = dir.filePath(QStringLiteral("etc/orbin.ini"));
    if (ownersFile) {
        QFile file(owners);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("SERVER=127.0.0.1\n") > 0);
    }
    const QString packaged = dir.filePath(QStringLiteral("lib/orbin.ini"));
    QVERIFY(QFile::link(owners, packaged));
    std::FILE *out = std::tmpfile();
    const int status = checkConfiguration(QFile::encodeName(packaged), out);
    std::rewind(out);
    char buffer[4096];
    const size_t got = std::fread(buffer, 1, sizeof buffer, out);
    std::fclose(out);
    QByteArray printed(buffer, qsizetype(got));
    printed.replace(QFile::encodeName(dir.path() + QLatin1Char('/')), "");
    QTEST(printed, "printed");
    QTEST(status, "status");
}

void TestConfigurationCheck::unreadableFile()
{
    std::FILE *out = std::tmpfile();
    QCOMPARE(checkConfiguration(QFile::encodeName(m_dir.filePath(QStringLiteral("absent.ini"))), out), 1);
    std::fclose(out);
}

QTEST_GUILESS_MAIN(TestConfigurationCheck)
#include "tst_configurationcheck.moc"
