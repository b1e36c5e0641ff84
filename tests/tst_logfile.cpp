/*
 * Checks the log module against the files it leaves on disk. Each test writes to orbin.log in one
 * temporary folder, and init deletes that log before every test. wholeFileCut is a reference model
 * of the size cap, and writeLogEntry's output is compared with it byte for byte. Cases that need
 * resource limits or lower rights run in a forked child through runInChild, so those limits never
 * reach the test runner. Other tests cover the file name taken from argument zero, the stamp and
 * spacing of entries, and failures that must leave the old log untouched.
 */
#include "core/logfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Yields "<missing>" when the file cannot be opened, so a comparison against expected content
// fails visibly instead of matching an empty log.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A failed QVERIFY here returns from this helper only; the test is marked failed but the caller
// goes on.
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
    // The child always leaves through _exit, so it never returns into the test runner's own code.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped before the user, since after setuid the process may no longer
        // change its group; exit code 3 marks that dropping rights failed.
        if (rights == Rights::Unprivileged && ::geteuid() == 0
            && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        // Whatever the step throws must not unwind into this copy of the test
        // runner, whose crash handler can hang in a forked process.
        try {
            ::_exit(step() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // True only for a normal exit with status 0: a false step (1), an exception (2), failed
    // dropping (3) or a signal all count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The cut as it was made when the whole log was read: the old content from
// just after the first CR LF at or beyond the cut, blank lines skipped; from
// the cut itself when no CR LF follows it; nothing when at most one byte could
// stay. The entry is written unstamped and unspaced.
QByteArray wholeFileCut(const QByteArray &old, const QByteArray &text, int limit)
{
    // Example, sizeCap's "cut on a CR": old "a\r\nbb\r\ncc\r\n" (11 bytes), entry "dd\r\n" (4),
    // limit 14 gives cut 1; the CR LF found at 1 makes start 3, so the result is
    // "bb\r\ncc\r\ndd\r\n".
    const QByteArray entry = text.endsWith("\r\n") ? text : text + "\r\n";
    const qsizetype size = old.size();
    // A limit of zero or below means no cap at all.
    if (limit <= 0 || size + entry.size() <= limit)
        return old + entry;
    // The number of old bytes that must go for old plus entry to fit the limit.
    const qsizetype cut = size + entry.size() - limit;
    qsizetype start = size;
    // With cut at size - 1 or beyond, start stays at size and no old byte is kept; for "abcd",
    // entry "x\r\n" and limit 4, cut is 3 and only the entry remains.
    if (cut < size - 1) {
        start = old.indexOf("\r\n", cut);
        if (start < 0) {
            // For "line\r\nabcdefgh", entry "x\r\n" and limit 10, cut is 7 and no CR LF follows,
            // so the result is "bcdefgh" plus the entry.
            start = cut;
        } else {
            start += 2;
            // Both bytes must lie inside the old content, so a lone trailing CR is never taken for
            // a blank line.
            while (start + 1 < size && old[start] == '\r' && old[start + 1] == '\n')
                start += 2;
        }
    }
    return old.mid(start) + entry;
}

// Old content made of short lines, blank lines, lone CRs and LFs.
QByteArray randomLog(QRandomGenerator &random, qsizetype size)
{
    // Lone CRs, lone LFs and "\n\r" give near misses of the CR LF separator that the cut has to
    // search for.
    static const char *const pieces[] = {"a", "bc", "\r\n", "\r\n\r\n", "\r", "\n", "\n\r"};
    QByteArray log;
    while (log.size() < size)
        log += pieces[random.bounded(int(std::size(pieces)))];
    // The last piece can overshoot; cutting back to size may split a CR LF and leave a lone CR at
    // the end.
    return log.left(size);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature.
constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
constexpr bool AddressSanitized = __has_feature(address_sanitizer);
#else
constexpr bool AddressSanitized = false;
#endif

// ru_maxrss is a high-water mark in KiB on Linux, so a before-and-after difference counts only
// growth above the earlier peak.
long peakResidentKiB()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A two-digit month/day/year date, then optionally a 12-hour time with AM or PM.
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
    void cutReadsOnlyWhatCanStay_data();
    void cutReadsOnlyWhatCanStay();
    void hugeSparseLogCostsAtMostTheLimit();
    void allocationFailureOnlyLosesTheEntry_data();
    void allocationFailureOnlyLosesTheEntry();
    void cappedRewriteKeepsModeAndLeavesNoTemporary();
    void failedRewriteLeavesOldLogIntact();
    void unwritableFolder();
    void readOnlyFolderFallsBackToInPlaceRewrite();
    void logExceptionWritesMessage();
    void logBehindSymbolicLinkStaysThere();

private:
    // The one log path every test in this class uses.
    QString logPath() const { return m_dir.filePath(QStringLiteral("orbin.log")); }
    // The local 8-bit encoding of logPath, the form the log functions take.
    QByteArray logName() const { return QFile::encodeName(logPath()); }

    QTemporaryDir m_dir;
};

void TestLogFile::initTestCase()
{
    // The stamp's layout comes from the locale, and CStamp and the stampFromLocale rows expect the
    // C locale's.
    std::setlocale(LC_ALL, "C");
    QVERIFY(m_dir.isValid());
    // Let an unprivileged child reach the folder.
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
}

void TestLogFile::init()
{
    // Every test starts with no log; a test that needs old content writes it itself.
    QFile::remove(logPath());
}

void TestLogFile::fileNameFromArgumentZero_data()
{
    QTest::addColumn<QByteArray>("argument0");
    QTest::addColumn<QByteArray>("logName");
    // The part after the last dot of the final path component becomes "log": a dot in a folder
    // name is ignored, and a leading dot counts, so "/x/.orbin" becomes "/x/.log".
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
    // startLogModule fills the global LogFileName, and endLogModule must empty it again, as the
    // check below shows.
    startLogModule(argument0.constData());
    QTEST(LogFileName, "logName");
    endLogModule();
    QVERIFY(LogFileName.isEmpty());
}

void TestLogFile::entryLayout_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("spaced");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<QByteArray>("afterStamp");

    // Spaced, the text sits between a CR LF after the stamp and a blank line; unspaced, two spaces
    // follow the stamp; a text ending in CR LF gets no second one, one ending in a bare LF still
    // does.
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
    QVERIFY(writeLogEntry(logName(), text, LogSizeLimit, spaced, stamped));
    // Skips the five bytes of "old\r\n" written before the entry.
    const QByteArray entry = readFile(logPath()).mid(5);
    QVERIFY(entry.endsWith(afterStamp));
    // Whatever comes before afterStamp has to be the stamp alone.
    const QByteArray stamp = entry.chopped(afterStamp.size());
    if (stamped)
        QVERIFY2(CStamp.match(QString::fromLatin1(stamp)).hasMatch(), stamp.constData());
    else
        QVERIFY(stamp.isEmpty());
}

void TestLogFile::firstEntryCreatesFile()
{
    // Fixing the umask makes the created file's mode independent of the runner's umask; the old
    // mask is restored at once for the other tests.
    const mode_t old = ::umask(022);
    QVERIFY(logToFile(logName(), "first", LogSizeLimit));
    ::umask(old);
    const QByteArray content = readFile(logPath());
    // With the default layout the stamp is alone on the first line.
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
    // Exactly midnight drops the time and prints the date alone, while a single second past
    // midnight prints 12:00:01 AM.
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
    // tm_mon counts from zero, so 11 is December and prints as "12"; tm_year counts from 1900.
    time.tm_mon = 11;
    time.tm_mday = 5;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    QTEST(logStamp(time), "stamp");
}

void TestLogFile::sizeCap_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("result");

    QTest::newRow("below limit") << QByteArray("aa\r\n") << QByteArray("b") << 100
                                 << QByteArray("aa\r\nb\r\n");
    // 6 old bytes plus the 4-byte entry equal the limit of 10, so nothing is cut; at 9 the cut is
    // 1, the first CR LF ends the only line, and only the entry stays.
    QTest::newRow("exactly at limit") << QByteArray("aaaa\r\n") << QByteArray("bb") << 10
                                      << QByteArray("aaaa\r\nbb\r\n");
    QTest::newRow("one byte over") << QByteArray("aaaa\r\n") << QByteArray("bb") << 9
                                   << QByteArray("bb\r\n");
    QTest::newRow("cut on a CR") << QByteArray("a\r\nbb\r\ncc\r\n") << QByteArray("dd") << 14
                                 << QByteArray("bb\r\ncc\r\ndd\r\n");
    // With the cut at 2, the CR LF that starts at 1 lies before the cut, so the search finds the
    // next one and "bb" goes as well.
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
    // An entry longer than the limit is written whole, and no old content is kept.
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
    // Unspaced and unstamped, so the file must equal the row's result exactly.
    QVERIFY(writeLogEntry(logName(), text, limit, false, false));
    QTEST(readFile(logPath()), "result");
}

void TestLogFile::cutReadsOnlyWhatCanStay_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");

    // Rows named by where the cut falls: the limit is chosen to put it there.
    const auto cutAt = [](const char *name, const QByteArray &old, const QByteArray &text, int cut) {
        const qsizetype entrySize = text.endsWith("\r\n") ? text.size() : text.size() + 2;
        QTest::newRow(name) << old << text << int(old.size() + entrySize - cut);
    };
    // 0 1 2  3  4 5 6  7  8  9  10 11 12 13 14 15 16 17
    // a b \r \n c d \r \n \r \n \r \n e  f  \r \n g  h
    const QByteArray lines("ab\r\ncd\r\n\r\n\r\nef\r\ngh");
    cutAt("nothing to cut", lines, "x", 0);
    cutAt("one byte to cut", lines, "x", 1);
    cutAt("CR at the cut", lines, "x", 2);
    cutAt("CR before the cut, LF at it", lines, "x", 3);
    cutAt("cut on a line before blank lines", lines, "x", 5);
    cutAt("LF of a blank line at the cut", lines, "x", 9);
    cutAt("CR of the last blank line at the cut", lines, "x", 10);
    cutAt("last CR LF starts at the cut", lines, "x", 14);
    cutAt("last CR LF split by the cut", lines, "x", 15);
    cutAt("cut is size minus two", lines, "x", 16);
    cutAt("cut is size minus one", lines, "x", 17);
    cutAt("cut is the size", lines, "x", 18);
    cutAt("cut beyond the size", lines, "0123456789", 25);

    const QByteArray blankEnd("ab\r\ncd\r\n\r\n\r\n");
    cutAt("blank lines run to the end", blankEnd, "x", 5);
    cutAt("CR LF is the last two bytes at the cut", blankEnd, "x", 10);
    cutAt("CR before the cut, LF is the last byte", blankEnd, "x", 11);
    cutAt("blank lines then a lone CR", QByteArray("ab\r\ncd\r\n\r\n\r"), "x", 5);
    cutAt("no CR LF at all", QByteArray("abcdef"), "x", 2);
    cutAt("CR not followed by LF", QByteArray("a\r\r\nb"), "x", 1);
    cutAt("LFs only", QByteArray("a\nb\nc"), "x", 1);
    cutAt("empty log, entry above limit", QByteArray(), "0123456789", 3);
    cutAt("entry ends with CR LF", lines, "x\r\n", 3);

    // A fixed seed makes the random rows the same on every run.
    QRandomGenerator random(20260512);
    for (int i = 0; i < 400; ++i) {
        const QByteArray old = randomLog(random, random.bounded(40));
        const QByteArray text = randomLog(random, random.bounded(12));
        // The limit runs from 1 up to above the combined size, so some rows need no cut; it is
        // never zero, so no row turns the cap off.
        const int limit = 1 + random.bounded(int(old.size() + text.size() + 6));
        QTest::addRow("random %d", i) << old << text << limit;
    }
    for (int i = 0; i < 10; ++i) {
        // Old logs from just below the real limit to several times its size, for the cut at
        // LogSizeLimit itself.
        const QByteArray old = randomLog(random, LogSizeLimit - 100 + random.bounded(3 * LogSizeLimit));
        const QByteArray text = randomLog(random, random.bounded(300));
        QTest::addRow("random at the real limit %d", i) << old << text << LogSizeLimit;
    }
}

void TestLogFile::cutReadsOnlyWhatCanStay()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    writeFile(logPath(), old);
    QVERIFY(writeLogEntry(logName(), text, limit, false, false));
    QCOMPARE(readFile(logPath()), wholeFileCut(old, text, limit));
}

void TestLogFile::hugeSparseLogCostsAtMostTheLimit()
{
    // A customer can stretch the world-writable log without using any disk.
    const QByteArray name = logName();
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    QVERIFY(fd >= 0);
    // 40 << 30 bytes is 40 GiB; ftruncate grows the file as a hole that takes no disk blocks.
    const off_t hugeSize = off_t(40) << 30;
    if (::ftruncate(fd, hugeSize) != 0) {
        ::close(fd);
        QSKIP("The file system of the temporary folder refuses a 40 GiB file, even a sparse one");
    }
    const QByteArray lastLines("first old line\r\nlast old line\r\n");
    // The two real lines become the file's last bytes, and everything before them reads as zeros.
    const bool written = ::pwrite(fd, lastLines.constData(), size_t(lastLines.size()),
                                  hugeSize - lastLines.size())
                         == lastLines.size();
    ::close(fd);
    QVERIFY(written);

    const long peakBefore = peakResidentKiB();
    QVERIFY(logToFile(name, "entry after a huge log", LogSizeLimit));
    const long grownKiB = peakResidentKiB() - peakBefore;
    // Reading the whole file would need gigabytes; 64 MiB of peak growth allows for little beyond
    // a limit-sized buffer.
    QVERIFY2(grownKiB < 64 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(grownKiB)));

    const QByteArray content = readFile(logPath());
    QVERIFY(content.size() <= LogSizeLimit);
    // The zeros and "first old line" are cut away, and the kept part begins at the last line.
    QVERIFY(content.startsWith("last old line\r\n"));
    QVERIFY(content.endsWith("\r\nentry after a huge log\r\n\r\n"));
}

void TestLogFile::allocationFailureOnlyLosesTheEntry_data()
{
    QTest::addColumn<bool>("asException");
    QTest::newRow("entry") << false;
    QTest::newRow("exception message") << true;
}

void TestLogFile::allocationFailureOnlyLosesTheEntry()
{
    if (AddressSanitized)
        QSKIP("AddressSanitizer ends the process on a failed allocation instead of reporting it");
    QFETCH(bool, asException);
    writeFile(logPath(), "old\r\n");
    const QByteArray name = logName();

    // In a child whose address space leaves no room for a copy of the text, so
    // that copying it throws std::bad_alloc.
    const bool lost = runInChild(Rights::Same, [&] {
        // 32 MiB of text; the runtime_error holds its own copy of it, made before the limit is
        // set.
        const std::string text(32 << 20, 'x');
        const std::runtime_error error(text);
        QFile status(QStringLiteral("/proc/self/statm"));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        // The first field of /proc/self/statm is the process's total size in pages.
        const rlim_t pages = status.readAll().split(' ').value(0).toULongLong();
        // Only 8 MiB of address space is left free, less than one more 32 MiB copy of the text
        // needs.
        const rlim_t room = pages * rlim_t(::sysconf(_SC_PAGESIZE)) + (8 << 20);
        struct rlimit limit = {room, room};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            return false;
        // The child succeeds when the log call reports failure instead of crashing.
        if (asException)
            return !logExceptionToFile(name, error, LogSizeLimit);
        // fromRawData borrows the text without copying, so the first copy is attempted inside
        // logToFile.
        const QByteArray borrowed = QByteArray::fromRawData(text.data(), qsizetype(text.size()));
        return !logToFile(name, borrowed, LogSizeLimit);
    });
    QVERIFY(lost);
    // The failed entry leaves the old log exactly as it was.
    QCOMPARE(readFile(logPath()), QByteArray("old\r\n"));
}

void TestLogFile::cappedRewriteKeepsModeAndLeavesNoTemporary()
{
    QByteArray old;
    // Old content just under the limit, so entries soon start forcing cuts.
    while (old.size() < LogSizeLimit - 20)
        old += "0123456789abcdef\r\n";
    writeFile(logPath(), old);
    // An unusual mode, to show the capped rewrite keeps the file's mode.
    QVERIFY(::chmod(logName().constData(), 0640) == 0);

    for (int i = 0; i < 50; ++i)
        QVERIFY(logToFile(logName(), "entry", LogSizeLimit));
    const QByteArray content = readFile(logPath());
    QVERIFY(content.size() <= LogSizeLimit);
    // The cut falls on a line boundary, so a whole old line still leads the file.
    QVERIFY(content.startsWith("0123456789abcdef\r\n"));
    QVERIFY(content.endsWith("\r\nentry\r\n\r\n"));

    struct stat status;
    QCOMPARE(::stat(logName().constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0640));
    // No temporary file from the rewrite is left beside the log.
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
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignored,
        // the write fails instead and logToFile can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {60000, RLIM_INFINITY};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit changes; getrlimit keeps the hard limit as it was.
        limit.rlim_cur = 60000;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return logToFile(name, "new entry", LogSizeLimit);
    });
    QVERIFY(!written);
    // The failed rewrite leaves the old content intact and no partial temporary file behind.
    QCOMPARE(readFile(logPath()), old);
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

void TestLogFile::unwritableFolder()
{
    QTemporaryDir locked;
    const QByteArray folder = QFile::encodeName(locked.path());
    // A folder no one but root can create files in.
    QVERIFY(::chmod(folder.constData(), 0555) == 0);
    const QByteArray name = folder + "/orbin.log";
    // Unprivileged, since root would bypass the mode bits and create the file.
    QVERIFY(!runInChild(Rights::Unprivileged, [&] { return logToFile(name, "lost", LogSizeLimit); }));
    QVERIFY(!QFile::exists(QFile::decodeName(name)));
    // A folder that does not exist fails even with the runner's rights.
    QVERIFY(!logToFile(folder + "/missing/orbin.log", "lost", LogSizeLimit));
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
    // Anyone may write the file itself, though no one but root may create files beside it.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    QVERIFY(::chmod(folder.constData(), 0555) == 0);

    const QByteArray name = QFile::encodeName(path);
    struct stat before, after;
    QCOMPARE(::stat(name.constData(), &before), 0);
    // From about 1002 old bytes plus the 6-byte entry "tail\r\n", 8 must go; the cut lands after
    // the next CR LF and leaves 996 bytes.
    QVERIFY(runInChild(Rights::Unprivileged, [&] { return writeLogEntry(name, "tail", 1000, false, false); }));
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
    // The name is set directly, without startLogModule.
    LogFileName = logName();
    QVERIFY(logException(std::runtime_error("Connection refused"), LogSizeLimit));
    QVERIFY(readFile(logPath()).endsWith("\r\nConnection refused\r\n\r\n"));
    // With the name emptied, logText has nowhere to write and reports failure.
    endLogModule();
    QVERIFY(!logText("nowhere", LogSizeLimit));
}

void TestLogFile::logBehindSymbolicLinkStaysThere()
{
    // As installed: the log's name beside the program links to a file in
    // another folder.
    QTemporaryDir logFolder;
    const QString target = logFolder.filePath(QStringLiteral("orbin.log"));
    // 2013 bytes; with limit 40 and the 6-byte entry the cut is 1979, and the first CR LF after
    // it, at 2000, leaves only "kept line".
    writeFile(target, QByteArray(2000, 'x') + "\r\nkept line\r\n");
    QVERIFY(QFile::link(target, logPath()));
    QVERIFY(writeLogEntry(logName(), "tail", 40, false, false));
    // The rewrite writes through the link and does not replace it with a plain file.
    QVERIFY(QFileInfo(logPath()).isSymLink());
    QCOMPARE(readFile(target), QByteArray("kept line\r\ntail\r\n"));
    QCOMPARE(QDir(logFolder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"orbin.log"});
}

// The log module needs no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
