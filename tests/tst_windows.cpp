#include "core/cafestate.h"
#include "core/logfile.h"
#include "link/dispatcher.h"
#include "windows/lockwindow.h"
#include "windows/logoutconfirmation.h"
#include "windows/messagewindow.h"
#include "windows/sessionwindow.h"
#include "windowset.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUdpSocket>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace {
// A UDP port of the loopback address that nothing holds at this moment.
quint16 freeLoopbackPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

QByteArray logContents()
{
    QFile log(QFile::decodeName(LogFileName));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// Stands in for the desktop's browser: the addresses it was asked to open
// directly, past the machine actions.
class UrlRecorder : public QObject
{
    Q_OBJECT

public slots:
    void open(const QUrl &url) { urls << url; }

public:
    QList<QUrl> urls;
};
} // namespace

// The windows on the offscreen platform: geometry, row arithmetic, dialogs and
// the lock-screen operations, without an X server.
class TestWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scaledLength_data();
    void scaledLength();
    void sessionWindowSizeAndPlace();
    void rowOperations_data();
    void rowOperations();
    void limitText();
    void serverOfflineSignAndLock();
    void serverTextsArePlain();
    void linkOpensInBrowser_data();
    void linkOpensInBrowser();
    void logoutConfirmation_data();
    void logoutConfirmation();
    void disabledLogoutAsksNothing();
    void messageWindows_data();
    void messageWindows();
    void messageFloodStaysBounded();
    void longLinesStayWithinBytes();
    void messageBeepsOnceASecond();
    void lockClosesMessagesAndCancelsConfirmation();
    void messageRightAfterLockGetsWindowOfItsOwn();
    void unlockAndLock();
    void startButtonFollowsLoginSetting();
    void statusLine();
    void linkStateOnStatusLine();
    void serverCommandsPerformed_data();
    void serverCommandsPerformed();
    void commandsDriveTheWindows();
    void waylandNoticeOnStatusLine_data();
    void waylandNoticeOnStatusLine();
    void passwordPanel_data();
    void passwordPanel();
    void enterOnFocusedControl_data();
    void enterOnFocusedControl();
    void passwordAttempts_data();
    void passwordAttempts();
    void attemptPauseMessageFitsPanel();
    void attemptPauseCountsDown();
    void backgroundClickAndEscapeClosePanel();
    void firstShowReadsConfiguration();
    void firstShowRetriedWhenPortTaken();
    void closeRequestsRefused();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<WindowSet> m_w;
};

void TestWindows::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ProgramPath = QFile::encodeName(m_dir.filePath(QStringLiteral("orbin")));
    startLogModule(ProgramPath.constData());
    // The lock window reads the session type when it is made: these tests
    // choose it themselves, whatever desktop runs them.
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
}

void TestWindows::init()
{
    QFile::remove(m_dir.filePath(QStringLiteral("orbin.ini")));
    QFile::remove(m_dir.filePath(QStringLiteral("orbin.log")));
    m_w = std::make_unique<WindowSet>();
}

void TestWindows::cleanup()
{
    m_w.reset();
}

void TestWindows::scaledLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("scaled");
    QTest::newRow("96 dpi") << 128 << 96.0 << 129;
    QTest::newRow("120 dpi") << 128 << 120.0 << 161;
    QTest::newRow("144 dpi") << 128 << 144.0 << 193;
    QTest::newRow("72 dpi") << 128 << 72.0 << 97;
    QTest::newRow("fraction truncated") << 100 << 97.0 << 102; // 101.04 -> 101, +1
}

void TestWindows::scaledLength()
{
    QFETCH(int, length);
    QFETCH(double, dpi);
    QTEST(SessionWindow::scaledLength(length, dpi), "scaled");
}

void TestWindows::sessionWindowSizeAndPlace()
{
    const QScreen *screen = m_w->session.screen();
    const double dotsPerInch = screen->logicalDotsPerInchY();
    QCOMPARE(m_w->session.size(),
             QSize(SessionWindow::scaledLength(160, dotsPerInch), SessionWindow::scaledLength(128, dotsPerInch)));

    m_w->session.show();
    const QRect desktop = screen->geometry();
    QWindow *window = m_w->session.windowHandle();
    const QSize outer = window->frameGeometry().size();
    const QPoint corner(desktop.width() - outer.width() - 8, desktop.height() - outer.height() - 32);
    QCOMPARE(window->frameGeometry().topLeft(), corner);
    m_w->session.move(10, 10);
    m_w->session.hide();
    m_w->session.show();
    QCOMPARE(window->frameGeometry().topLeft(), corner);
}

void TestWindows::rowOperations_data()
{
    QTest::addColumn<QByteArray>("calls");   // t/p/l for a row, - hide, + show
    QTest::addColumn<QList<int>>("heights"); // after each call
    QTest::addColumn<QList<int>>("tops");    // time, price, limit row tops at the end
    QTest::addColumn<bool>("timeShown");

    QTest::newRow("time off") << QByteArray("t-") << QList<int>{113} << QList<int>{2, 2, 18} << false;
    QTest::newRow("time then limit") << QByteArray("t-l-") << QList<int>{113, 79}
                                     << QList<int>{2, 2, 18} << false;
    QTest::newRow("limit then time") << QByteArray("l-t-") << QList<int>{111, 95}
                                     << QList<int>{2, 2, 18} << false;
    QTest::newRow("all three") << QByteArray("t-p-l-") << QList<int>{113, 97, 47}
                               << QList<int>{2, 2, 2} << false;
    QTest::newRow("price off") << QByteArray("p-") << QList<int>{113} << QList<int>{2, 18, 18} << true;
    QTest::newRow("time off twice") << QByteArray("t-t-") << QList<int>{113, 113}
                                    << QList<int>{2, 2, 2} << false;
    QTest::newRow("time off then on") << QByteArray("t-t+") << QList<int>{113, 113}
                                      << QList<int>{2, 2, 18} << true;
    QTest::newRow("shown rows untouched") << QByteArray("t+p+l+") << QList<int>{129, 129, 129}
                                          << QList<int>{2, 18, 34} << true;
}

void TestWindows::rowOperations()
{
    QFETCH(QByteArray, calls);
    QFETCH(QList<int>, heights);
    QFETCH(QList<int>, tops);
    if (!qFuzzyCompare(m_w->session.screen()->logicalDotsPerInchY(), 96.0))
        QSKIP("the arithmetic table is for 96 dpi");

    QList<int> seen;
    for (qsizetype i = 0; i < calls.size(); i += 2) {
        const bool show = calls[i + 1] == '+';
        switch (calls[i]) {
        case 't': m_w->session.setTimeRowVisible(show); break;
        case 'p': m_w->session.setPriceRowVisible(show); break;
        case 'l': m_w->session.setLimitRowVisible(show); break;
        }
        seen << m_w->session.height();
    }
    QCOMPARE(seen, heights);
    QCOMPARE((QList<int>{m_w->session.timeCaption->y(), m_w->session.priceCaption->y(), m_w->session.limitCaption->y()}), tops);
    QCOMPARE(m_w->session.timeValue->y(), m_w->session.timeCaption->y());
    QCOMPARE(m_w->session.priceValue->y(), m_w->session.priceCaption->y());
    QCOMPARE(m_w->session.limitValue->y(), m_w->session.limitCaption->y());
    QCOMPARE(m_w->session.logoutButton->y(), 52);
    QCOMPARE(m_w->session.webLink->y(), 80);
    QTEST(m_w->session.timeCaption->isVisibleTo(&m_w->session), "timeShown");
    QTEST(m_w->session.timeValue->isVisibleTo(&m_w->session), "timeShown");
}

void TestWindows::limitText()
{
    // Before the server's first values: a dash, never a widget's name.
    for (const QLabel *value : {m_w->session.timeValue, m_w->session.priceValue, m_w->session.limitValue})
        QCOMPARE(value->text(), QStringLiteral("\u2013"));
    m_w->session.showLimit(QByteArray());
    QCOMPARE(m_w->session.limitValue->text(), QStringLiteral("-"));
    QVERIFY(!m_w->session.limitValue->isEnabled());
    QVERIFY(!m_w->session.limitCaption->isEnabled());
    m_w->session.showLimit(" 2:00 h ");
    QCOMPARE(m_w->session.limitValue->text(), QStringLiteral(" 2:00 h "));
    QVERIFY(m_w->session.limitValue->isEnabled());
    QVERIFY(m_w->session.limitCaption->isEnabled());

    // Values set while hidden are there at the next showing.
    m_w->session.setTime("00:42");
    m_w->session.show();
    QCOMPARE(m_w->session.timeValue->text(), QStringLiteral("00:42"));
}

void TestWindows::serverTextsArePlain()
{
    const QByteArray markup = "<b>x</b><img src=\"file:///etc/passwd\">";
    m_w->session.setTime(markup);
    m_w->session.setPrice(markup);
    m_w->session.showLimit(markup);
    m_w->lock.showStatus(markup);
    for (QLabel *label : {m_w->session.timeValue, m_w->session.priceValue, m_w->session.limitValue, m_w->lock.statusLine}) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->text().contains(QString::fromLatin1(markup)));
    }
    m_w->lock.showMessageWindow("<i>boss</i>\r\n" + markup);
    MessageWindow *window = m_w->lock.messageWindows().value(0);
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Message from: <i>boss</i>"));
    QCOMPARE(window->textArea->toPlainText(), QString::fromLatin1(markup));
    QVERIFY(window->textArea->isReadOnly());
}

void TestWindows::linkOpensInBrowser_data()
{
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QByteArray>("href");
    QTest::addColumn<QByteArrayList>("opened"); // as handed to the machine actions

    QTest::newRow("built-in address") << false << QByteArray() << QByteArrayList{"http://www.orbin.app"};
    QTest::newRow("configured address") << true << QByteArray("cafe.test/menu?table=7")
                                        << QByteArrayList{"http://cafe.test/menu?table=7"};
    QTest::newRow("shell characters are the address's") << true << QByteArray("cafe.test/a;b&c=$(d)")
                                                        << QByteArrayList{"http://cafe.test/a;b&c=$(d)"};
    QTest::newRow("blank: no address") << true << QByteArray("cafe.test/a b;echo x") << QByteArrayList();
    QTest::newRow("empty: no address") << true << QByteArray() << QByteArrayList();
    QTest::newRow("broken host: no address") << true << QByteArray("[::1") << QByteArrayList();
}

void TestWindows::linkOpensInBrowser()
{
    QFETCH(bool, configured);
    QFETCH(QByteArray, href);

    UrlRecorder browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); });
    QCOMPARE(m_w->session.webLink->cursor().shape(), Qt::PointingHandCursor);
    if (configured)
        m_w->session.setLinkText(href);
    QTest::mouseClick(m_w->session.webLink, Qt::LeftButton);

    QTEST(m_w->machine.links, "opened");
    QCOMPARE(m_w->machine.commands, QByteArrayList()); // nothing through a shell
    // Only the machine actions know whether the customer's browser is the
    // guard's to start: the window never opens it itself.
    QCOMPARE(browser.urls, QList<QUrl>());
    QCOMPARE(m_w->session.webLink->text(), configured ? QString::fromLocal8Bit(href) : QStringLiteral("www.orbin.app"));
}

void TestWindows::logoutConfirmation_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArrayList>("sent");
    QTest::newRow("yes") << "yes" << int(LogoutConfirmation::ResultYes) << QByteArrayList{"LOGOUT "};
    QTest::newRow("enter") << "enter" << int(LogoutConfirmation::ResultYes) << QByteArrayList{"LOGOUT "};
    QTest::newRow("no") << "no" << int(LogoutConfirmation::ResultNo) << QByteArrayList();
    QTest::newRow("escape") << "escape" << int(LogoutConfirmation::ResultNo) << QByteArrayList();
    QTest::newRow("close box") << "close" << int(LogoutConfirmation::ResultCancel) << QByteArrayList();
}

void TestWindows::logoutConfirmation()
{
    QFETCH(QString, answer);
    m_w->session.show();
    bool shownWithYesFocused = false;
    QTimer::singleShot(0, this, [&] {
        shownWithYesFocused = m_w->logout.isVisible() && m_w->logout.focusWidget() == m_w->logout.yesButton;
        if (answer == "yes")
            m_w->logout.yesButton->click();
        else if (answer == "enter")
            QTest::keyClick(&m_w->logout, Qt::Key_Return);
        else if (answer == "no")
            m_w->logout.noButton->click();
        else if (answer == "escape")
            QTest::keyClick(&m_w->logout, Qt::Key_Escape);
        else
            m_w->logout.close();
    });
    m_w->session.logoutButton->click();
    QVERIFY(shownWithYesFocused);
    QTEST(m_w->logout.result(), "result");
    QTEST(m_w->sender.lines, "sent");
    QVERIFY(!m_w->logout.isVisible());
    QVERIFY(m_w->session.isVisible()); // only the server's LOGOUT locks
}

void TestWindows::disabledLogoutAsksNothing()
{
    m_w->session.setLogoutEnabled(false);
    m_w->session.show();
    QTimer::singleShot(0, this, [&] { QVERIFY(!m_w->logout.isVisible()); });
    m_w->session.logoutButton->click();
    QTest::qWait(10);
    QVERIFY(!m_w->logout.isVisible());
    QVERIFY(m_w->sender.lines.isEmpty());
}

void TestWindows::messageWindows_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::newRow("sender and lines") << QByteArray("Desk\r\nline 1\r\nline 2") << "Message from: Desk"
                                      << "line 1\nline 2";
    QTest::newRow("no crlf keeps text") << QByteArray("just this") << "Message from: " << "just this";
    QTest::newRow("lf only keeps text") << QByteArray("a\nb") << "Message from: " << "a\nb";
    QTest::newRow("starts with crlf") << QByteArray("\r\nbody") << "Message from: " << "body";
    QTest::newRow("sender trimmed") << QByteArray(" \tBar \r\n x ") << "Message from: Bar" << " x ";
}

void TestWindows::messageWindows()
{
    QFETCH(QByteArray, text);
    m_w->lock.showMessageWindow(text);
    m_w->lock.showMessageWindow("second\r\nmessage");
    const QList<MessageWindow *> windows = m_w->lock.messageWindows();
    QCOMPARE(windows.size(), 2);
    QTEST(windows[0]->windowTitle(), "title");
    QTEST(windows[0]->textArea->toPlainText(), "body");
    QCOMPARE(windows[0]->size(), QSize(360, 240));
    QVERIFY(windows[0]->isVisible() && windows[1]->isVisible());

    windows[0]->close(); // frees itself
    QTRY_COMPARE(m_w->lock.messageWindows().size(), 1);
    QCOMPARE(m_w->lock.messageWindows()[0], windows[1]);
}

void TestWindows::messageFloodStaysBounded()
{
    for (int i = 0; i < 1000; ++i)
        m_w->lock.showMessageWindow("Desk " + QByteArray::number(i) + "\r\nmessage " + QByteArray::number(i));
    const QList<MessageWindow *> windows = m_w->lock.messageWindows();
    QCOMPARE(windows.size(), LockWindow::MaxMessageWindows);
    QCOMPARE(windows.first()->windowTitle(), QStringLiteral("Message from: Desk 0"));
    QCOMPARE(windows.last()->windowTitle(), QStringLiteral("Message from: Desk 19"));
    // Nothing is lost: the rest follow in the newest window, each under its
    // own sender line.
    const QString newest = windows.last()->textArea->toPlainText();
    QVERIFY(newest.startsWith(QStringLiteral("message 19\n\nMessage from: Desk 20\nmessage 20\n")));
    QVERIFY(newest.endsWith(QStringLiteral("Message from: Desk 999\nmessage 999")));
    QCOMPARE(newest.count(QStringLiteral("Message from: ")), 980);

    // Closing one makes room for a window of its own again.
    windows.first()->close();
    QTRY_COMPARE(m_w->lock.messageWindows().size(), LockWindow::MaxMessageWindows - 1);
    m_w->lock.showMessageWindow("Desk\r\nnew");
    QCOMPARE(m_w->lock.messageWindows().last()->windowTitle(), QStringLiteral("Message from: Desk"));
}

// A flood of the longest lines a server can send: the window keeps 1 MiB of
// the newest text, in whole lines, and nothing to undo.
void TestWindows::longLinesStayWithinBytes()
{
    MessageWindow window("Desk\r\nthe first message");
    const QByteArray line(8000, 'x');
    for (int i = 0; i < 400; ++i)
        window.appendMessage("Desk " + QByteArray::number(i) + "\r\n" + line);

    const QString text = window.textArea->toPlainText();
    const qsizetype bytes = text.size() * qsizetype(sizeof(QChar));
    QVERIFY2(bytes <= MessageWindow::MaxTextBytes, qPrintable(QString::number(bytes)));
    QVERIFY(bytes > MessageWindow::MaxTextBytes - 2 * 8100 * qsizetype(sizeof(QChar)));
    QVERIFY(text.endsWith(QStringLiteral("Message from: Desk 399\n") + QString::fromLatin1(line)));
    QVERIFY(!text.contains(QStringLiteral("the first message")));
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(first.isEmpty() || first.startsWith(QStringLiteral("Message from: Desk "))
                 || first == QString::fromLatin1(line),
             qPrintable(first.left(40)));
    QVERIFY(!window.textArea->document()->isUndoAvailable());
}

void TestWindows::messageBeepsOnceASecond()
{
    MessageWindow window("Desk\r\nhello");
    QSignalSpy beeps(&window, &MessageWindow::beeped);
    QElapsedTimer clock;
    clock.start();
    window.show();
    for (int i = 0; i < 20; ++i)
        window.appendMessage("Desk\r\nagain");
    QVERIFY(beeps.size() >= 1);
    QVERIFY(beeps.size() <= 1 + clock.elapsed() / 1000);
    // A second on, the next message beeps again.
    QTRY_VERIFY_WITH_TIMEOUT((window.appendMessage("Desk\r\nlater"), beeps.size() >= 2), 5000);
    QVERIFY(beeps.size() <= 1 + clock.elapsed() / 1000);
}

// The link lost in a session: the session window says so in the link's
// place, and with OFFLINELOCK the session is locked once that time has gone
// by without the server, and the log says why. A lock stops the count.
void TestWindows::serverOfflineSignAndLock()
{
    m_w->state.offlineLockMilliseconds = 300;
    m_w->lock.unlockWorkstation();
    m_w->lock.linkStateChanged(ServerLink::State::Connected);
    QVERIFY(!m_w->session.offlineSign->isVisibleTo(&m_w->session));
    QVERIFY(m_w->session.webLink->isVisibleTo(&m_w->session));
    m_w->lock.linkStateChanged(ServerLink::State::Searching);
    QVERIFY(m_w->session.offlineSign->isVisibleTo(&m_w->session));
    QVERIFY(!m_w->session.webLink->isVisibleTo(&m_w->session));
    QCOMPARE(m_w->session.offlineSign->text(), QStringLiteral("Server offline"));
    QVERIFY(!m_w->lock.isVisible());
    QTRY_VERIFY(m_w->lock.isVisible());
    QVERIFY(!m_w->session.isVisible());
    QVERIFY(logContents().contains("No server for 0.005 minutes during a session: the PC is locked (OFFLINELOCK)"));

    // Locked by the server before the time: the count stops.
    const QTimer *count = m_w->lock.findChild<QTimer *>(QStringLiteral("offlineLock"));
    QVERIFY(count);
    m_w->lock.unlockWorkstation();
    QVERIFY(count->isActive());
    m_w->lock.lockWorkstation();
    QVERIFY(!count->isActive());
}

void TestWindows::lockClosesMessagesAndCancelsConfirmation()
{
    m_w->lock.unlockWorkstation();
    m_w->lock.showMessageWindow("a\r\nb");
    m_w->lock.showMessageWindow("c\r\nd");
    bool asked = false;
    QTimer::singleShot(0, this, [&] {
        asked = m_w->logout.isVisible();
        m_w->lock.lockWorkstation();
    });
    m_w->session.logoutButton->click();
    QVERIFY(asked);
    QCOMPARE(m_w->logout.result(), int(LogoutConfirmation::ResultCancel));
    QVERIFY(m_w->sender.lines.isEmpty());
    QTRY_VERIFY(m_w->lock.messageWindows().isEmpty());
    QVERIFY(m_w->lock.isVisible());
    QVERIFY(!m_w->session.isVisible());
}

void TestWindows::messageRightAfterLockGetsWindowOfItsOwn()
{
    // LOGOUT and a MESSAGE in the same read: the windows closed by the lock
    // are still there, waiting to be freed, when the message comes.
    m_w->lock.unlockWorkstation();
    QList<QPointer<MessageWindow>> before;
    for (int i = 0; i < LockWindow::MaxMessageWindows; ++i) {
        m_w->lock.showMessageWindow("Desk\r\nold " + QByteArray::number(i));
        before << m_w->lock.messageWindows().last();
    }
    QCOMPARE(m_w->lock.messageWindows().size(), LockWindow::MaxMessageWindows);
    m_w->lock.lockWorkstation();
    m_w->lock.showMessageWindow("Bar\r\nafter the lock");

    QTRY_VERIFY(std::all_of(before.cbegin(), before.cend(), [](const auto &window) { return window.isNull(); }));
    const QList<MessageWindow *> windows = m_w->lock.messageWindows();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows[0]->isVisible());
    QCOMPARE(windows[0]->windowTitle(), QStringLiteral("Message from: Bar"));
    QCOMPARE(windows[0]->textArea->toPlainText(), QStringLiteral("after the lock"));
}

void TestWindows::unlockAndLock()
{
    m_w->state.exitPassword = "pw";
    m_w->lock.lockWorkstation();
    m_w->lock.offerStart();
    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(m_w->lock.passwordPanel->isVisible() && m_w->lock.startButton->isVisible());

    m_w->lock.unlockWorkstation();
    QVERIFY(!m_w->lock.isVisible());
    QVERIFY(!m_w->lock.passwordPanel->isVisibleTo(&m_w->lock));
    QVERIFY(!m_w->lock.startButton->isVisibleTo(&m_w->lock));
    QVERIFY(m_w->session.isVisible());
    m_w->lock.unlockWorkstation(); // again: nothing changes
    QVERIFY(m_w->session.isVisible() && !m_w->lock.isVisible());

    m_w->lock.lockWorkstation();
    QVERIFY(m_w->lock.isVisible());
    QCOMPARE(m_w->lock.geometry(), m_w->lock.screen()->geometry());
    QVERIFY(!m_w->session.isVisible());
    QVERIFY(!m_w->lock.startButton->isVisible()); // back only with the next PAY
    m_w->lock.lockWorkstation(); // again: still locked
    QVERIFY(m_w->lock.isVisible() && !m_w->session.isVisible());
}

void TestWindows::startButtonFollowsLoginSetting()
{
    m_w->lock.lockWorkstation();
    m_w->state.loginEnabled = false;
    m_w->lock.offerStart();
    QVERIFY(!m_w->lock.startButton->isVisible());
    m_w->state.loginEnabled = true;
    m_w->lock.offerStart();
    QVERIFY(m_w->lock.startButton->isVisible());
    QCOMPARE(m_w->lock.startButton->geometry(), QRect(16, 56, 121, 33));
    QCOMPARE(m_w->lock.startButton->focusPolicy(), Qt::NoFocus);
    m_w->lock.startButton->click();
    QCOMPARE(m_w->sender.lines, QByteArrayList{"LOGINREQ "});
}

void TestWindows::statusLine()
{
    m_w->lock.lockWorkstation();
    QCOMPARE(m_w->lock.statusLine->text(), QStringLiteral(" * Offline * "));
    QVERIFY(m_w->lock.statusLine->isVisible());
    QCOMPARE(m_w->lock.statusLine->pos(), QPoint(16, 16));
    m_w->lock.showStatus(QByteArray());
    QVERIFY(!m_w->lock.statusLine->isVisible());
    QCOMPARE(m_w->lock.statusLine->text(), QStringLiteral("  "));
    m_w->lock.showStatus("pc-07");
    QCOMPARE(m_w->lock.statusLine->text(), QStringLiteral(" pc-07 "));
    QVERIFY(m_w->lock.statusLine->isVisible());
}

void TestWindows::waylandNoticeOnStatusLine_data()
{
    QTest::addColumn<QByteArray>("sessionType");
    QTest::addColumn<QByteArray>("waylandDisplay");
    QTest::addColumn<bool>("notice");
    QTest::newRow("x11") << QByteArray("x11") << QByteArray() << false;
    QTest::newRow("wayland session") << QByteArray("wayland") << QByteArray() << true;
    QTest::newRow("wayland display") << QByteArray() << QByteArray("wayland-0") << true;
}

void TestWindows::waylandNoticeOnStatusLine()
{
    QFETCH(QByteArray, sessionType);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(bool, notice);

    m_w.reset();
    const auto unset = qScopeGuard([] {
        qunsetenv("XDG_SESSION_TYPE");
        qunsetenv("WAYLAND_DISPLAY");
    });
    if (!sessionType.isEmpty())
        qputenv("XDG_SESSION_TYPE", sessionType);
    if (!waylandDisplay.isEmpty())
        qputenv("WAYLAND_DISPLAY", waylandDisplay);
    m_w = std::make_unique<WindowSet>();

    const QString prefix = notice ? QStringLiteral("Wayland session: this PC cannot be locked") : QString();
    auto shown = [&](const QString &linkText) {
        if (prefix.isEmpty())
            return QLatin1Char(' ') + linkText + QLatin1Char(' ');
        return QLatin1Char(' ') + prefix + (linkText.isEmpty() ? QString() : QStringLiteral(" | ") + linkText)
               + QLatin1Char(' ');
    };
    m_w->lock.lockWorkstation();
    QCOMPARE(m_w->lock.statusLine->text(), shown(QStringLiteral("* Offline *")));
    m_w->lock.showStatus("pc-07");
    QCOMPARE(m_w->lock.statusLine->text(), shown(QStringLiteral("pc-07")));
    QVERIFY(m_w->lock.statusLine->isVisible());
    QCOMPARE(m_w->lock.statusLine->width(), m_w->lock.statusLine->sizeHint().width());
    m_w->lock.showStatus(QByteArray());
    QCOMPARE(m_w->lock.statusLine->isVisible(), notice); // the notice stays up on its own

    QFile log(QFile::decodeName(LogFileName));
    const QByteArray logged = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    QCOMPARE(logged.count("log in to an X11 (Xorg) session"), notice ? 1 : 0);
}

void TestWindows::passwordPanel_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<quint32>("nativeKey");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("clearedWhileOpen"); // the server sends an empty password meanwhile

    const auto ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
    QTest::newRow("no password") << QByteArray() << Qt::KeyboardModifiers(ctrlAlt) << 0u << "" << false << false << false;
    QTest::newRow("right") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0u << "Secret" << true << true << false;
    QTest::newRow("with shift") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt | Qt::ShiftModifier) << 0u
                                << "Secret" << true << true << false;
    QTest::newRow("console key") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0x1008FE04u
                                 << "Secret" << true << true << false;
    QTest::newRow("other case") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0u << "secret" << true << false << false;
    QTest::newRow("trailing blank") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0u << "Secret " << true << false << false;
    QTest::newRow("ctrl only") << QByteArray("Secret") << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << "" << false << false << false;
    QTest::newRow("cleared while open, empty typed") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt)
                                                     << 0u << "" << true << false << true;
    QTest::newRow("alt only") << QByteArray("Secret") << Qt::KeyboardModifiers(Qt::AltModifier) << 0u << "" << false << false << false;
}

void TestWindows::passwordPanel()
{
    QFETCH(QByteArray, password);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(quint32, nativeKey);
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    QFETCH(bool, quits);
    QFETCH(bool, clearedWhileOpen);

    m_w->state.exitPassword = password;
    m_w->lock.lockWorkstation();
    m_w->lock.passwordEdit->setText(QStringLiteral("stale"));
    m_w->lock.handleKey(nativeKey ? 0 : int(Qt::Key_F4), nativeKey, modifiers);
    QCOMPARE(m_w->lock.passwordPanel->isVisible(), opens);
    if (!opens)
        return;
    QVERIFY(m_w->lock.passwordEdit->text().isEmpty());
    QCOMPARE(m_w->lock.passwordEdit->echoMode(), QLineEdit::Password);
    const QRect panel = m_w->lock.passwordPanel->geometry();
    QCOMPARE(panel.center() / 4, m_w->lock.rect().center() / 4); // centred, give or take rounding
    if (clearedWhileOpen)
        m_w->state.exitPassword.clear(); // an empty password never opens the way out

    QTest::keyClicks(m_w->lock.passwordEdit, typed);
    QTest::keyClick(m_w->lock.passwordEdit, Qt::Key_Return);
    QCOMPARE(m_w->terminations, quits ? 1 : 0);
    QCOMPARE(m_w->lock.passwordPanel->isVisible(), !quits);
    if (!quits)
        QVERIFY(m_w->lock.passwordEdit->text().isEmpty());
}

void TestWindows::enterOnFocusedControl_data()
{
    QTest::addColumn<QString>("focused"); // object name of the panel's control
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("panelShown");
    QTest::addColumn<QString>("left"); // in the box afterwards

    for (const auto &[name, key] : {std::pair{"Return", int(Qt::Key_Return)}, std::pair{"Enter", int(Qt::Key_Enter)}}) {
        const QByteArray on(name);
        QTest::newRow(on + " on OK, right password") << "passwordOkButton" << key << "Secret" << true << false << "Secret";
        QTest::newRow(on + " on OK, wrong password") << "passwordOkButton" << key << "wrong" << false << true << "";
        QTest::newRow(on + " on Cancel") << "passwordCancelButton" << key << "Secret" << false << false << "Secret";
        QTest::newRow(on + " in the box, right password") << "passwordEdit" << key << "Secret" << true << false << "Secret";
        QTest::newRow(on + " in the box, wrong password") << "passwordEdit" << key << "wrong" << false << true << "";
    }
}

void TestWindows::enterOnFocusedControl()
{
    QFETCH(QString, focused);
    QFETCH(int, key);
    QFETCH(QString, typed);
    QFETCH(bool, quits);

    m_w->state.exitPassword = "Secret";
    m_w->lock.lockWorkstation();
    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(m_w->lock.passwordPanel->isVisible());
    QTest::keyClicks(m_w->lock.passwordEdit, typed);
    auto *control = m_w->lock.passwordPanel->findChild<QWidget *>(focused);
    QVERIFY(control);
    control->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), control);

    QTest::keyClick(control, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(m_w->terminations, quits ? 1 : 0);
    QTEST(m_w->lock.passwordPanel->isVisible(), "panelShown");
    QTEST(m_w->lock.passwordEdit->text(), "left");
}

void TestWindows::passwordAttempts_data()
{
    // w: a wrong password typed, r: the right one (the program ends in the
    // tests' terms, the panel closes), c: the panel closed and opened again,
    // u: the workstation unlocked and locked again, e: the pause waited out.
    // Then the right password is tried once more.
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<bool>("paused"); // at that last try, which is then not compared

    const int longPause = 60000, shortPause = 100;
    QTest::newRow("two wrong") << QByteArray("ww") << longPause << false;
    QTest::newRow("three wrong") << QByteArray("www") << longPause << true;
    QTest::newRow("panel closed between") << QByteArray("wwcw") << longPause << true;
    QTest::newRow("pause outlasts the panel") << QByteArray("wwwc") << longPause << true;
    QTest::newRow("right one resets") << QByteArray("wwrww") << longPause << false;
    QTest::newRow("unlock resets") << QByteArray("wwuww") << longPause << false;
    QTest::newRow("pause outlasts an unlock") << QByteArray("wwwu") << longPause << true;
    QTest::newRow("pause waited out") << QByteArray("wwwe") << shortPause << false;
    QTest::newRow("count starts afresh after the pause") << QByteArray("wwweww") << shortPause << false;
    QTest::newRow("three more pause again") << QByteArray("wwwewww") << shortPause << true;
}

void TestWindows::passwordAttempts()
{
    QFETCH(QByteArray, steps);
    QFETCH(int, pauseMs);
    QFETCH(bool, paused);

    LockWindow &lock = m_w->lock;
    QCOMPARE(lock.attemptPause(), std::chrono::milliseconds(30000));
    lock.setAttemptPause(std::chrono::milliseconds(pauseMs));
    m_w->state.exitPassword = "Secret";
    lock.lockWorkstation();
    auto openPanel = [&] { lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier); };
    openPanel();
    int rightOnes = 0;
    for (const char step : steps) {
        switch (step) {
        case 'w':
            QVERIFY(lock.passwordEdit->isEnabled());
            QTest::keyClicks(lock.passwordEdit, QStringLiteral("wrong"));
            QTest::keyClick(lock.passwordEdit, Qt::Key_Return);
            break;
        case 'r':
            QTest::keyClicks(lock.passwordEdit, QStringLiteral("Secret"));
            QTest::keyClick(lock.passwordEdit, Qt::Key_Return);
            QCOMPARE(m_w->terminations, ++rightOnes);
            openPanel();
            break;
        case 'c':
            lock.passwordCancelClicked();
            openPanel();
            break;
        case 'u':
            lock.unlockWorkstation();
            lock.lockWorkstation();
            openPanel();
            break;
        case 'e':
            QTRY_VERIFY(lock.passwordEdit->isEnabled());
            break;
        }
    }
    QVERIFY(lock.passwordPanel->isVisible());
    QCOMPARE(lock.attemptsLine->isVisible(), paused);
    QCOMPARE(lock.passwordEdit->isEnabled(), !paused);
    QCOMPARE(lock.passwordOkButton->isEnabled(), !paused);
    if (paused)
        QVERIFY(lock.attemptsLine->text().startsWith(QStringLiteral("Too many attempts. Wait ")));

    // However it gets there: the box as typed into, OK as clicked.
    lock.passwordEdit->setText(QStringLiteral("Secret"));
    lock.passwordOkClicked();
    QCOMPARE(m_w->terminations, rightOnes + (paused ? 0 : 1));
    QCOMPARE(lock.passwordPanel->isVisible(), paused);
}

void TestWindows::attemptPauseMessageFitsPanel()
{
    m_w->state.exitPassword = "Secret";
    m_w->lock.lockWorkstation();
    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    for (int i = 0; i < LockWindow::MaxPasswordAttempts; ++i)
        m_w->lock.passwordOkClicked();
    const QLabel *message = m_w->lock.attemptsLine;
    QVERIFY(message->isVisible());
    QCOMPARE(message->text(), QStringLiteral("Too many attempts. Wait 30 s."));
    QCOMPARE(message->textFormat(), Qt::PlainText);
    QVERIFY(m_w->lock.passwordPanel->contentsRect().contains(message->geometry()));
    QVERIFY(message->sizeHint().width() <= message->width());
    QVERIFY(message->sizeHint().height() <= message->height());
    for (const QWidget *control : {static_cast<QWidget *>(m_w->lock.passwordOkButton), static_cast<QWidget *>(m_w->lock.passwordCancelButton)})
        QVERIFY(!message->geometry().intersects(control->geometry()));
    const QRect panel = m_w->lock.passwordPanel->geometry();
    QCOMPARE(panel.center() / 4, m_w->lock.rect().center() / 4);
}

void TestWindows::attemptPauseCountsDown()
{
    m_w->state.exitPassword = "Secret";
    m_w->lock.setAttemptPause(std::chrono::milliseconds(1500));
    m_w->lock.lockWorkstation();
    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    for (int i = 0; i < LockWindow::MaxPasswordAttempts; ++i)
        m_w->lock.passwordOkClicked();
    QCOMPARE(m_w->lock.attemptsLine->text(), QStringLiteral("Too many attempts. Wait 2 s."));
    QTRY_COMPARE(m_w->lock.attemptsLine->text(), QStringLiteral("Too many attempts. Wait 1 s."));
    QTRY_VERIFY(!m_w->lock.attemptsLine->isVisible());
    QVERIFY(m_w->lock.passwordEdit->isEnabled());
    QVERIFY(m_w->lock.passwordOkButton->isEnabled());
    QTest::keyClicks(m_w->lock.passwordEdit, QStringLiteral("Secret"));
    QTest::keyClick(m_w->lock.passwordEdit, Qt::Key_Return);
    QCOMPARE(m_w->terminations, 1);
}

void TestWindows::backgroundClickAndEscapeClosePanel()
{
    m_w->state.exitPassword = "Secret";
    m_w->lock.lockWorkstation();
    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    QTest::mouseClick(m_w->lock.passwordPanel, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(m_w->lock.passwordPanel->isVisible()); // a click inside the panel keeps it
    QTest::mouseClick(m_w->lock.background, Qt::LeftButton, {}, QPoint(5, 500));
    QVERIFY(!m_w->lock.passwordPanel->isVisible());

    m_w->lock.handleKey(Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
    m_w->lock.passwordEdit->setFocus();
    QTest::keyClicks(m_w->lock.passwordEdit, QStringLiteral("abc"));
    QTest::keyClick(m_w->lock.passwordEdit, Qt::Key_Escape);
    QVERIFY(!m_w->lock.passwordPanel->isVisible());
    QCOMPARE(m_w->lock.passwordEdit->text(), QStringLiteral("abc"));
    QCOMPARE(m_w->terminations, 0);
}

void TestWindows::firstShowReadsConfiguration()
{
    QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("SERVER=10.9.8.7\nLOGIN=disable\nHREF=cafe.test\nSHOWTIME=DISABLE\nBACKGROUND=missing.png\n");
    ini.close();

    m_w.reset(); // isListening() compares the port the link was given
    const quint16 port = freeLoopbackPort();
    QVERIFY(port);
    m_w = std::make_unique<WindowSet>(loopbackLinkSettings(port));
    m_w->lock.lockWorkstation();
    QVERIFY(m_w->lock.configurationRead());
    QVERIFY(m_w->lock.listenerStarted());
    QCOMPARE(m_w->state.serverHost, QByteArray("10.9.8.7"));
    QCOMPARE(m_w->link.host(), QByteArray("10.9.8.7"));
    QVERIFY(!m_w->state.loginEnabled);
    QCOMPARE(m_w->session.webLink->text(), QStringLiteral("cafe.test"));
    QVERIFY(m_w->link.isListening());
    QVERIFY(m_w->lock.background->isVisible());

    QFile log(QFile::decodeName(LogFileName)); // the broken picture, nothing else
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.contains("missing.png"));

    // A later showing reads nothing again.
    m_w->state.serverHost.clear();
    m_w->lock.unlockWorkstation();
    m_w->lock.lockWorkstation();
    QVERIFY(m_w->state.serverHost.isEmpty());
}

void TestWindows::firstShowRetriedWhenPortTaken()
{
    // Another program holds the port the lock window is to listen on.
    QUdpSocket squatter;
    QVERIFY(squatter.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    const quint16 port = squatter.localPort();
    QByteArray bindError;
    {
        QUdpSocket probe;
        QVERIFY(!probe.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));
        bindError = "\r\n" + probe.errorString().toLocal8Bit() + "\r\n\r\n";
    }
    QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("SHOWLIMIT=disable\nBACKGROUND=missing.png\n");
    ini.close();
    m_w.reset();
    m_w = std::make_unique<WindowSet>(loopbackLinkSettings(port));
    // The limit row's height comes off the session window once.
    const int height = m_w->session.height() - (m_w->session.logoutButton->y() - m_w->session.limitCaption->y());

    // Every showing tries the listener again and logs why it failed; the
    // configuration is read and applied at the first one only.
    const int showings = 4;
    for (int showing = 1; showing <= showings; ++showing) {
        m_w->lock.lockWorkstation();
        QVERIFY(m_w->lock.isVisible());
        QVERIFY(m_w->lock.configurationRead());
        QVERIFY(!m_w->lock.listenerStarted());
        QVERIFY(!m_w->link.isListening());
        const QByteArray logged = logContents();
        QCOMPARE(logged.count(bindError), showing);
        QCOMPARE(logged.count("missing.png"), 1);
        m_w->lock.unlockWorkstation();
        QCOMPARE(m_w->session.height(), height);
        QVERIFY(!m_w->session.limitCaption->isVisible());
    }

    // Once the port is free, the next showing has the listener, and it hears.
    squatter.close();
    m_w->lock.lockWorkstation();
    QVERIFY(m_w->lock.listenerStarted());
    QVERIFY(m_w->link.isListening());
    const QByteArray logged = logContents();
    QCOMPARE(logged.count(bindError), showings);
    QCOMPARE(logged.count("missing.png"), 1);
    QSignalSpy linkStates(&m_w->link, &ServerLink::stateChanged);
    QUdpSocket server;
    QCOMPARE(server.writeDatagram(QByteArrayLiteral("@"), QHostAddress::LocalHost, port), 1); // an answer to a search
    QVERIFY(linkStates.wait());
    QCOMPARE(linkStates.first().first().value<ServerLink::State>(), ServerLink::State::HostKnown);
    m_w->lock.unlockWorkstation();
    QCOMPARE(m_w->session.height(), height);
}

void TestWindows::closeRequestsRefused()
{
    m_w->lock.lockWorkstation();
    m_w->session.show();
    QVERIFY(!m_w->lock.close());
    QVERIFY(!m_w->session.close());
    QVERIFY(m_w->lock.isVisible() && m_w->session.isVisible());
    QCOMPARE(m_w->terminations, 0);
}

void TestWindows::serverCommandsPerformed_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArrayList>("machine");
    QTest::addColumn<QByteArray>("password");

    using Server::Command;
    const QByteArrayList none;
    QTest::newRow("ONLOGIN") << int(Command::OnLogin) << QByteArray("x") << QByteArrayList{"on login"} << QByteArray("old");
    QTest::newRow("ONLOGOUT") << int(Command::OnLogout) << QByteArray() << QByteArrayList{"on logout"} << QByteArray("old");
    QTest::newRow("ONUNDO") << int(Command::OnUndo) << QByteArray() << QByteArrayList{"on undo"} << QByteArray("old");
    QTest::newRow("ONPAY") << int(Command::OnPay) << QByteArray() << QByteArrayList{"on pay"} << QByteArray("old");
    QTest::newRow("REBOOT") << int(Command::Reboot) << QByteArray("now") << QByteArrayList{"<reboot>"} << QByteArray("old");
    QTest::newRow("SHUTDOWN") << int(Command::Shutdown) << QByteArray() << QByteArrayList{"<power off>"} << QByteArray("old");
    QTest::newRow("PASSWORD") << int(Command::Password) << QByteArray("s3cret") << none << QByteArray("s3cret");
    QTest::newRow("PASSWORD cleared") << int(Command::Password) << QByteArray() << none << QByteArray();
    QTest::newRow("TIME") << int(Command::Time) << QByteArray("00:12") << none << QByteArray("old");
}

// What the lock window does with each command the link reports.
void TestWindows::serverCommandsPerformed()
{
    QFETCH(int, command);
    QFETCH(QByteArray, argument);
    m_w->state.onLoginCommand = "on login";
    m_w->state.onLogoutCommand = "on logout";
    m_w->state.onUndoCommand = "on undo";
    m_w->state.onPayCommand = "on pay";
    m_w->state.exitPassword = "old";
    emit m_w->link.commandReceived(Server::Command(command), argument);
    QTEST(m_w->machine.commands, "machine");
    QTEST(m_w->state.exitPassword, "password");
}

void TestWindows::commandsDriveTheWindows()
{
    using Server::Command;
    m_w->lock.lockWorkstation();
    emit m_w->link.commandReceived(Command::Pay, QByteArray());
    QVERIFY(m_w->lock.startButton->isVisible());
    emit m_w->link.commandReceived(Command::Time, "00:42");
    emit m_w->link.commandReceived(Command::Price, "1.50");
    emit m_w->link.commandReceived(Command::Limit, "2:00");
    emit m_w->link.commandReceived(Command::Login, "ignored");
    QVERIFY(!m_w->lock.isVisible());
    QVERIFY(m_w->session.isVisible());
    QCOMPARE(m_w->session.timeValue->text(), QStringLiteral("00:42"));
    QCOMPARE(m_w->session.priceValue->text(), QStringLiteral("1.50"));
    emit m_w->link.commandReceived(Command::Message, "Desk\r\nHello");
    QCOMPARE(m_w->lock.messageWindows().size(), 1);
    emit m_w->link.commandReceived(Command::Logout, QByteArray());
    QVERIFY(m_w->lock.isVisible());
    QVERIFY(!m_w->session.isVisible());
    QCOMPARE(m_w->terminations, 0);
    emit m_w->link.commandReceived(Command::Kill, QByteArray());
    QCOMPARE(m_w->terminations, 1);
}

// The link's state on the status line: the host name once connected, and
// "Initialization ..." gone for good; offline otherwise, Start hidden always.
void TestWindows::linkStateOnStatusLine()
{
    m_w->lock.lockWorkstation();
    QVERIFY(m_w->lock.waitPanel->isVisible());
    emit m_w->link.commandReceived(Server::Command::Pay, QByteArray());
    QVERIFY(m_w->lock.startButton->isVisible());
    emit m_w->link.stateChanged(ServerLink::State::Connected);
    QCOMPARE(m_w->lock.statusLine->text(), ' ' + QString::fromLocal8Bit(ServerLink::hostName()) + ' ');
    QVERIFY(!m_w->lock.waitPanel->isVisible());
    QVERIFY(!m_w->lock.startButton->isVisible());
    emit m_w->link.commandReceived(Server::Command::Pay, QByteArray());
    emit m_w->link.stateChanged(ServerLink::State::Searching);
    QCOMPARE(m_w->lock.statusLine->text(), QStringLiteral(" * Offline * "));
    QVERIFY(!m_w->lock.startButton->isVisible());
    QVERIFY(!m_w->lock.waitPanel->isVisible()); // not back with the next connection loss
}

QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
