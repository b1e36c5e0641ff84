// Which display a session shows, as the guard probes it.

#include "root-guard/displayprobe.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TestDisplayProbe : public QObject
{
    Q_OBJECT

private slots:
    void displayProbe_data();
    void displayProbe();
};

void TestDisplayProbe::displayProbe_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("accepts");

    // These rows rely on the sockets displayProbe makes: X5 listens, X6 is bound without
    // listening, and there is no X7, so the display number picks which socket file in the folder
    // gets probed.
    QTest::newRow("listening") << ":5" << true;
    QTest::newRow("listening, a screen named") << ":5.0" << true;
    QTest::newRow("listening, unix") << "unix:5" << true;
    QTest::newRow("bound, not listening") << ":6" << false;
    QTest::newRow("no socket") << ":7" << false;
    // Refused even though X5 listens, because the display names a host rather than the local
    // socket.
    QTest::newRow("another host") << "otherhost:5" << false;
    QTest::newRow("no number") << ":" << false;
    QTest::newRow("not a number") << ":x" << false;
    QTest::newRow("trailing text") << ":5x" << false;
    QTest::newRow("empty") << "" << false;
}

void TestDisplayProbe::displayProbe()
{
    QFETCH(QString, display);
    QFETCH(bool, accepts);
    QTemporaryDir folder;
    // Binding creates the socket file, and listen runs only when asked, so ":6" finds a file that
    // exists but refuses connections.
    auto socketAt = [&](const QString &name, bool listening) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qWarning("bind: %s", std::strerror(errno));
        if (listening && ::listen(fd, 4) != 0)
            qWarning("listen: %s", std::strerror(errno));
        return fd;
    };
    const int listening = socketAt("X5", true);
    const int bound = socketAt("X6", false);
    // The temporary folder is passed as the socket directory, so the probe runs against these
    // sockets and needs no real display server.
    QCOMPARE(displayAcceptsConnections(display.toStdString(), folder.path().toStdString()), accepts);
    ::close(listening);
    ::close(bound);
}

QTEST_GUILESS_MAIN(TestDisplayProbe)
#include "tst_displayprobe.moc"
