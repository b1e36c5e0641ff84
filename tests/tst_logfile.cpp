#include "core/logfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

enum class Rights { Same, Unprivileged };

// Runs `step` in a child process and returns its result. Unprivileged, the
// child cannot write into folders it does not own: when the tests run as
// root it becomes "nobody", for whom mode bits are not waived.
bool runInChild(Rights rights, const std::function<bool()> &step)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (rights == Rights::Unprivileged && ::geteuid() == 0
            && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const QRegularExpression CStamp(QStringLiteral("^\\d\\d/\\d\\d/\\d\\d( \\d\\d:\\d\\d:\\d\\d [AP]M)?$"));
} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void fileNameFromArgumentZero_data();
    void fileNameFromArgumentZero();
    void entryLayout_data();
    void entryLayout();
    void firstEntryCreatesFile();
    void stampFromLocale_data();
    void stampFromLocale();
    void sizeCap_data();
    void sizeCap();
    void cappedRewriteKeepsModeAndLeavesNoTemporary();
    void failedRewriteLeavesOldLogIntact();
    void unwritableFolder();
    void readOnlyFolderFallsBackToInPlaceRewrite();
    void logExceptionWritesMessage();
    void logBehindSymbolicLinkStaysThere();

private:
    QString logPath() const { return m_dir.filePath(QStringLiteral("orbin.log")); }
    QByteArray logName() const { return QFile::encodeName(logPath()); }

    QTemporaryDir m_dir;
};

void TestLogFile::initTestCase()
{
    std::setlocale(LC_ALL, "C");
    QVERIFY(m_dir.isValid());
    // Let an unprivileged child reach the folder.
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
}

void TestLogFile::init()
{
    QFile::remove(logPath());
}

void TestLogFile::fileNameFromArgumentZero_data()
{
    QTest::addColumn<QByteArray>("argument0");
    QTest::addColumn<QByteArray>("logName");
    QTest::newRow("absolute, no extension") << QByteArray("/usr/local/bin/client")
                                            << QByteArray("/usr/local/bin/client.log");
    QTest::newRow("relative with extension") << QByteArray("./client.bin") << QByteArray("./client.log");
    QTest::newRow("bare name from PATH") << QByteArray("orbin") << QByteArray("orbin.log");
    QTest::newRow("dot in a folder only") << QByteArray("/opt/my.app/orbin")
                                          << QByteArray("/opt/my.app/orbin.log");
    QTest::newRow("last dot counts") << QByteArray("a.b.c") << QByteArray("a.b.log");
    QTest::newRow("hidden file") << QByteArray("/x/.orbin") << QByteArray("/x/.log");
}

void TestLogFile::fileNameFromArgumentZero()
{
    QFETCH(QByteArray, argument0);
    StartLogModule(argument0.constData());
    QTEST(LogFileName, "logName");
    EndLogModule();
    QVERIFY(LogFileName.isEmpty());
}

void TestLogFile::entryLayout_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("spaced");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<QByteArray>("afterStamp");

    QTest::newRow("plain text") << QByteArray("Server IP: 10.0.0.5") << true << true
                                << QByteArray("\r\nServer IP: 10.0.0.5\r\n\r\n");
    QTest::newRow("ends with crlf") << QByteArray("x\r\n") << true << true << QByteArray("\r\nx\r\n\r\n");
    QTest::newRow("ends with lf") << QByteArray("x\n") << true << true << QByteArray("\r\nx\n\r\n\r\n");
    QTest::newRow("empty") << QByteArray() << true << true << QByteArray("\r\n\r\n");
    QTest::newRow("not spaced") << QByteArray("x") << false << true << QByteArray("  x\r\n");
    QTest::newRow("no stamp") << QByteArray("x") << true << false << QByteArray("x\r\n\r\n");
    QTest::newRow("bytes kept") << QByteArray("\0\xff\xe9", 3) << false << false
                                << QByteArray("\0\xff\xe9\r\n", 5);
}

void TestLogFile::entryLayout()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, spaced);
    QFETCH(bool, stamped);
    QFETCH(QByteArray, afterStamp);

    writeFile(logPath(), "old\r\n");
    QVERIFY(WriteLogEntry(logName(), text, LogSizeLimit, spaced, stamped));
    const QByteArray entry = readFile(logPath()).mid(5);
    QVERIFY(entry.endsWith(afterStamp));
    const QByteArray stamp = entry.chopped(afterStamp.size());
    if (stamped)
        QVERIFY2(CStamp.match(QString::fromLatin1(stamp)).hasMatch(), stamp.constData());
    else
        QVERIFY(stamp.isEmpty());
}

void TestLogFile::firstEntryCreatesFile()
{
    const mode_t old = ::umask(022);
    QVERIFY(LogToFile(logName(), "first", LogSizeLimit));
    ::umask(old);
    const QByteArray content = readFile(logPath());
    const QByteArray firstLine = content.left(content.indexOf("\r\n"));
    QVERIFY(CStamp.match(QString::fromLatin1(firstLine)).hasMatch());
    QVERIFY(content.endsWith("\r\nfirst\r\n\r\n"));
    struct stat status;
    QCOMPARE(::stat(logName().constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0644));
}

void TestLogFile::stampFromLocale_data()
{
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("second");
    QTest::addColumn<QByteArray>("stamp");
    QTest::newRow("midnight is the date alone") << 0 << 0 << 0 << QByteArray("12/05/26");
    QTest::newRow("one second past midnight") << 0 << 0 << 1 << QByteArray("12/05/26 12:00:01 AM");
    QTest::newRow("afternoon") << 13 << 5 << 9 << QByteArray("12/05/26 01:05:09 PM");
    QTest::newRow("noon") << 12 << 0 << 0 << QByteArray("12/05/26 12:00:00 PM");
}

void TestLogFile::stampFromLocale()
{
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, second);
    std::tm time{};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 5;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    QTEST(LogStamp(time), "stamp");
}

void TestLogFile::sizeCap_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("result");

    QTest::newRow("below limit") << QByteArray("aa\r\n") << QByteArray("b") << 100
                                 << QByteArray("aa\r\nb\r\n");
    QTest::newRow("exactly at limit") << QByteArray("aaaa\r\n") << QByteArray("bb") << 10
                                      << QByteArray("aaaa\r\nbb\r\n");
    QTest::newRow("one byte over") << QByteArray("aaaa\r\n") << QByteArray("bb") << 9
                                   << QByteArray("bb\r\n");
    QTest::newRow("cut on a CR") << QByteArray("a\r\nbb\r\ncc\r\n") << QByteArray("dd") << 14
                                 << QByteArray("bb\r\ncc\r\ndd\r\n");
    QTest::newRow("cut on the LF") << QByteArray("a\r\nbb\r\ncc\r\n") << QByteArray("dd") << 13
                                   << QByteArray("cc\r\ndd\r\n");
    QTest::newRow("blank lines skipped") << QByteArray("aa\r\n\r\n\r\nbb\r\n") << QByteArray("c") << 13
                                         << QByteArray("bb\r\nc\r\n");
    QTest::newRow("no crlf after cut") << QByteArray("line\r\nabcdefgh") << QByteArray("x") << 10
                                       << QByteArray("bcdefghx\r\n");
    QTest::newRow("cr without lf at end") << QByteArray("abc\r") << QByteArray("x") << 5
                                          << QByteArray("c\rx\r\n");
    QTest::newRow("cut is size minus one") << QByteArray("abcd") << QByteArray("x") << 4
                                           << QByteArray("x\r\n");
    QTest::newRow("entry above limit") << QByteArray("abc\r\n") << QByteArray("0123456789") << 5
                                       << QByteArray("0123456789\r\n");
    QTest::newRow("limit zero") << QByteArray("abc\r\n") << QByteArray("x") << 0
                                << QByteArray("abc\r\nx\r\n");
    QTest::newRow("negative limit") << QByteArray("abc\r\n") << QByteArray("x") << -1
                                    << QByteArray("abc\r\nx\r\n");
}

void TestLogFile::sizeCap()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    writeFile(logPath(), old);
    QVERIFY(WriteLogEntry(logName(), text, limit, false, false));
    QTEST(readFile(logPath()), "result");
}

void TestLogFile::cappedRewriteKeepsModeAndLeavesNoTemporary()
{
    QByteArray old;
    while (old.size() < LogSizeLimit - 20)
        old += "0123456789abcdef\r\n";
    writeFile(logPath(), old);
    QVERIFY(::chmod(logName().constData(), 0640) == 0);

    for (int i = 0; i < 50; ++i)
        QVERIFY(LogToFile(logName(), "entry", LogSizeLimit));
    const QByteArray content = readFile(logPath());
    QVERIFY(content.size() <= LogSizeLimit);
    QVERIFY(content.startsWith("0123456789abcdef\r\n"));
    QVERIFY(content.endsWith("\r\nentry\r\n\r\n"));

    struct stat status;
    QCOMPARE(::stat(logName().constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0640));
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

void TestLogFile::failedRewriteLeavesOldLogIntact()
{
    QByteArray old;
    while (old.size() < LogSizeLimit - 10)
        old += "an old line that must survive\r\n";
    writeFile(logPath(), old);
    const QByteArray name = logName();

    // A file-size limit below the log's size makes the rewrite fail half-way,
    // as a full disk would.
    const bool written = runInChild(Rights::Same, [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {60000, RLIM_INFINITY};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 60000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return LogToFile(name, "new entry", LogSizeLimit);
    });
    QVERIFY(!written);
    QCOMPARE(readFile(logPath()), old);
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

void TestLogFile::unwritableFolder()
{
    QTemporaryDir locked;
    const QByteArray folder = QFile::encodeName(locked.path());
    QVERIFY(::chmod(folder.constData(), 0555) == 0);
    const QByteArray name = folder + "/orbin.log";
    QVERIFY(!runInChild(Rights::Unprivileged, [&] { return LogToFile(name, "lost", LogSizeLimit); }));
    QVERIFY(!QFile::exists(QFile::decodeName(name)));
    QVERIFY(!LogToFile(folder + "/missing/orbin.log", "lost", LogSizeLimit));
    ::chmod(folder.constData(), 0755);
}

void TestLogFile::readOnlyFolderFallsBackToInPlaceRewrite()
{
    QTemporaryDir locked;
    const QByteArray folder = QFile::encodeName(locked.path());
    const QString path = locked.filePath(QStringLiteral("orbin.log"));
    QByteArray old;
    while (old.size() < 1000)
        old += "line\r\n";
    writeFile(path, old);
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    QVERIFY(::chmod(folder.constData(), 0555) == 0);

    const QByteArray name = QFile::encodeName(path);
    struct stat before, after;
    QCOMPARE(::stat(name.constData(), &before), 0);
    QVERIFY(runInChild(Rights::Unprivileged, [&] { return WriteLogEntry(name, "tail", 1000, false, false); }));
    QCOMPARE(::stat(name.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino); // rewritten in place, not replaced
    ::chmod(folder.constData(), 0755);
    const QByteArray content = readFile(path);
    QVERIFY(content.size() <= 1000);
    QVERIFY(content.startsWith("line\r\n"));
    QVERIFY(content.endsWith("line\r\ntail\r\n"));
    QCOMPARE(QDir(locked.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

void TestLogFile::logExceptionWritesMessage()
{
    LogFileName = logName();
    QVERIFY(LogException(std::runtime_error("Connection refused"), LogSizeLimit));
    QVERIFY(readFile(logPath()).endsWith("\r\nConnection refused\r\n\r\n"));
    EndLogModule();
    QVERIFY(!LogText("nowhere", LogSizeLimit));
}

void TestLogFile::logBehindSymbolicLinkStaysThere()
{
    // As installed: the log's name beside the program links to a file in
    // another folder.
    QTemporaryDir logFolder;
    const QString target = logFolder.filePath(QStringLiteral("orbin.log"));
    writeFile(target, QByteArray(2000, 'x') + "\r\nkept line\r\n");
    QVERIFY(QFile::link(target, logPath()));
    QVERIFY(WriteLogEntry(logName(), "tail", 40, false, false));
    QVERIFY(QFileInfo(logPath()).isSymLink());
    QCOMPARE(readFile(target), QByteArray("kept line\r\ntail\r\n"));
    QCOMPARE(QDir(logFolder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
