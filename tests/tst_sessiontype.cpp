/*
 * Checks isWaylandSession against pairs of XDG_SESSION_TYPE and WAYLAND_DISPLAY values given as
 * byte arrays. A type equal to "wayland" in any case counts as Wayland. A non-empty display also
 * counts, even beside x11.
 */
#include "core/sessiontype.h"

#include <QTest>

class TestSessionType : public QObject
{
    Q_OBJECT

private slots:
    void waylandSession_data();
    void waylandSession();
};

void TestSessionType::waylandSession_data()
{
    QTest::addColumn<QByteArray>("sessionType");    // XDG_SESSION_TYPE, empty when unset
    QTest::addColumn<QByteArray>("waylandDisplay"); // WAYLAND_DISPLAY, empty when unset
    QTest::addColumn<bool>("wayland");

    QTest::newRow("neither set") << QByteArray() << QByteArray() << false;
    QTest::newRow("x11") << QByteArray("x11") << QByteArray() << false;
    QTest::newRow("tty") << QByteArray("tty") << QByteArray() << false;
    QTest::newRow("wayland") << QByteArray("wayland") << QByteArray() << true;
    // Case does not matter for the type.
    QTest::newRow("wayland, other case") << QByteArray("Wayland") << QByteArray() << true;
    QTest::newRow("wayland and its display") << QByteArray("wayland") << QByteArray("wayland-0") << true;
    QTest::newRow("display only") << QByteArray() << QByteArray("wayland-0") << true;
    // A non-empty display wins over an x11 type; an empty one, as in the next row, does not.
    QTest::newRow("x11 with a compositor's display") << QByteArray("x11") << QByteArray("wayland-1") << true;
    QTest::newRow("x11, display empty") << QByteArray("x11") << QByteArray("") << false;
    // The type must equal "wayland" whole; a value that only starts with it is expected to fail.
    QTest::newRow("a name that only starts so") << QByteArray("waylandish") << QByteArray() << false;
}

void TestSessionType::waylandSession()
{
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArray, waylandDisplay);
    // QTEST compares the result with the row's "wayland" column.
    QTEST(isWaylandSession(sessionType, waylandDisplay), "wayland");
}

QTEST_GUILESS_MAIN(TestSessionType)
#include "tst_sessiontype.moc"
