// The guard's journal lines: never waiting for a journal that does not keep up.

#include "posix/journal.h"

#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void journalNeverWaits();
};

void TestJournal::journalNeverWaits()
{
    // Standard error is a socket whose reader has stopped reading, as the
    // journal's stream when it does not keep up.
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    int size = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(::dup2(pair[0], STDERR_FILENO) == STDERR_FILENO);
    const std::string filler(1000, 'x');
    while (::send(STDERR_FILENO, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    // More than the guard keeps: some are dropped, none waits.
    for (int i = 0; i < 200; ++i)
        journal("line " + std::to_string(i) + " " + filler);

    QByteArray read;
    auto drain = [&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            read.append(buffer, got);
    };
    // Once the reader reads again: what was kept, then how many were
    // dropped, then the next line.
    drain();
    journal("after");
    for (int i = 0; i < 1000 && !read.contains("orbin-guard: after\n"); ++i) {
        drain();
        journalFlush();
    }
    QVERIFY(::dup2(savedError, STDERR_FILENO) == STDERR_FILENO);
    ::close(savedError);
    ::close(pair[0]);
    ::close(pair[1]);
    QVERIFY(read.contains("orbin-guard: line 0 x"));
    QVERIFY(read.contains("lines of this journal were dropped"));
    QVERIFY(read.contains("orbin-guard: after\n"));
    // Every line that got out is whole.
    for (const QByteArray &line : read.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(QByteArray(filler.data(), 100)))
            QVERIFY2(line.startsWith("orbin-guard: "), line.left(80).constData());
    }
}

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
