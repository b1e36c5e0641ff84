/*
 * Drives the client's windows on Qt's offscreen platform through a WindowSet that is made afresh
 * for each test: the session window's size, rows and link, the lock window's status line, password
 * panel and background picture, the logout confirmation and the message windows. Commands go in
 * through the controller's performCommand or by emitting the link's signals. Effects are read back
 * from widgets found by object name, and from the set's records of lines sent, links and commands
 * handed to the machine actions, and terminations. init removes orbin.ini and the log before each
 * set is made, so a test that writes orbin.ini calls readConfiguration itself.
 */
#include "core/cafestate.h"
#include "core/logfile.h"
#include "link/dispatcher.h"
#include "windows/lockwindow.h"
#include "windows/guidance.h"
#include "windows/look.h"
#include "windows/logoutconfirmation.h"
#include "windows/messagewindow.h"
#include "windows/sessionwindow.h"
#include "testkit.h"
#include "windowset.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <memory>

using Server::Command;

namespace {
// A key pressed where the keyboard's keys go now, as the lock window's key
// preview sees it; `nativeKey` as the keyboard map gives it.
void pressKey(QWidget &lock, int key, quint32 nativeKey, Qt::KeyboardModifiers modifiers)
{
    // Keys go to the focused widget when there is one, as a real key would, and to the lock window
    // otherwise, so the preview sees them either way.
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &lock;
    // Scan code and native modifiers are 0; only nativeKey carries the keyboard map's key, and
    // passwordPanel sends key 0 with it.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, 0, nativeKey, 0);
    // sendEvent delivers at once, so the panel's state can be checked on the very next line.
    QApplication::sendEvent(target, &press);
}

void pressAttendantKeys(QWidget &lock)
{
    // Ctrl+Alt+F4 with no native key, the combination that opens the password panel.
    pressKey(lock, Qt::Key_F4, 0, Qt::ControlModifier | Qt::AltModifier);
}

// Stands in for the desktop's browser: the addresses it was asked to open
// directly, past the machine actions.
class UrlRecorder : public QObject
{
    Q_OBJECT

public slots:
    // Called by name by QDesktopServices for each http URL once linkOpensInBrowser has registered
    // this object as the handler.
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
    void serverOfflineSign();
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
    void commandsDriveTheWindows();
    void waylandNoticeOnStatusLine_data();
    void waylandNoticeOnStatusLine();
    void passwordPanel_data();
    void passwordPanel();
    void enterOnFocusedControl_data();
    void enterOnFocusedControl();
    void attemptPauseMessageFitsPanel();
    void backgroundClickAndEscapeClosePanel();
    void configurationReachesTheWindows();
    void closeRequestsRefused();
    void pictureLetGoWhileIdle_data();
    void pictureLetGoWhileIdle();
    void pictureStretchedWhole_data();
    void pictureStretchedWhole();
    void guidanceFollowsTheState();
    void modernSessionWindow_data();
    void modernSessionWindow();

private:
    // The folder where tests write orbin.ini and pictures and whose log they clear and read.
    ProgramFolder m_dir;
    // Made in init and destroyed in cleanup, so each test starts from new windows and a new
    // controller; waylandNoticeOnStatusLine replaces it partway through.
    std::unique_ptr<WindowSet> m_w;
};

void TestWindows::initTestCase()
{
    // Every test writes into this folder, so none can run without it.
    QVERIFY(m_dir.isValid());
    // The lock window reads the session type when it is made: these tests
    // choose it themselves, whatever desktop runs them.
    qunsetenv("XDG_SESSION_TYPE");
    // WAYLAND_DISPLAY is cleared as well, so only the value a test sets itself can count.
    qunsetenv("WAYLAND_DISPLAY");
}

void TestWindows::init()
{
    // Removed before the set is made, so no test starts from the settings that an earlier test
    // wrote.
    QFile::remove(m_dir.filePath(QStringLiteral("orbin.ini")));
    // The log is cleared too, so logContents shows only the current test's entries.
    m_dir.removeLog();
    m_w = std::make_unique<WindowSet>();
}

void TestWindows::cleanup()
{
    // Destroying the set between tests means a widget found by name always belongs to the current
    // test.
    m_w.reset();
}

void TestWindows::scaledLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("scaled");
    // The rows follow length × dpi / 96, truncated, plus one: 128 at 120 dpi is 160, giving 161;
    // even at 96 dpi the one is added, giving 129.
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
    // QTEST compares the result with the row's "scaled" column.
    QTEST(SessionWindow::scaledLength(length, dpi), "scaled");
}

void TestWindows::sessionWindowSizeAndPlace()
{
    // The window's own screen; its logical dpi scales the 160 by 128 base size.
    const QScreen *screen = m_w->session.screen();
    const double dotsPerInch = screen->logicalDotsPerInchY();
    // At 96 dpi this is 161 by 129.
    QCOMPARE(m_w->session.size(),
             QSize(SessionWindow::scaledLength(160, dotsPerInch), SessionWindow::scaledLength(128, dotsPerInch)));

    m_w->session.show();
    const QRect desktop = screen->geometry();
    QWindow *window = m_w->session.windowHandle();
    const QSize outer = window->frameGeometry().size();
    // The outer frame sits 8 pixels from the screen's right edge and 32 from its bottom, measured
    // on the frame so the border counts.
    const QPoint corner(desktop.width() - outer.width() - 8, desktop.height() - outer.height() - 32);
    QCOMPARE(window->frameGeometry().topLeft(), corner);
    // A move while shown is not kept: hiding and showing puts the window back in its corner.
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

    // At 96 dpi all three rows give a height of 129, with row tops at 2, 18 and 34, 16 apart;
    // hidden rows let the shown rows below move up.
    QTest::newRow("time off") << QByteArray("t-") << QList<int>{113} << QList<int>{2, 2, 18} << false;
    QTest::newRow("time then limit") << QByteArray("t-l-") << QList<int>{113, 79}
                                     << QList<int>{2, 2, 18} << false;
    // Order matters for the height: hiding limit first and then time ends at 95, against 79 the
    // other way round.
    QTest::newRow("limit then time") << QByteArray("l-t-") << QList<int>{111, 95}
                                     << QList<int>{2, 2, 18} << false;
    QTest::newRow("all three") << QByteArray("t-p-l-") << QList<int>{113, 97, 47}
                               << QList<int>{2, 2, 2} << false;
    // Hiding price leaves time in place and moves limit up to price's old top.
    QTest::newRow("price off") << QByteArray("p-") << QList<int>{113} << QList<int>{2, 18, 18} << true;
    QTest::newRow("time off twice") << QByteArray("t-t-") << QList<int>{113, 113}
                                    << QList<int>{2, 2, 2} << false;
    QTest::newRow("time off then on") << QByteArray("t-t+") << QList<int>{113, 113}
                                      << QList<int>{2, 2, 18} << true;
    // Showing rows that are already shown changes no height and no place.
    QTest::newRow("shown rows untouched") << QByteArray("t+p+l+") << QList<int>{129, 129, 129}
                                          << QList<int>{2, 18, 34} << true;
}

void TestWindows::rowOperations()
{
    QFETCH(QByteArray, calls);
    QFETCH(QList<int>, heights);
    QFETCH(QList<int>, tops);
    // The pixel numbers hold only at 96 dpi, so on any other screen the test is skipped rather
    // than failed.
    if (!qFuzzyCompare(m_w->session.screen()->logicalDotsPerInchY(), 96.0))
        QSKIP("the arithmetic table is for 96 dpi");

    QList<int> seen;
    // calls is read two characters at a time: a row letter, then + to show the row or - to hide
    // it.
    for (qsizetype i = 0; i < calls.size(); i += 2) {
        const bool show = calls[i + 1] == '+';
        switch (calls[i]) {
        case 't': m_w->session.setTimeRowVisible(show); break;
        case 'p': m_w->session.setPriceRowVisible(show); break;
        case 'l': m_w->session.setLimitRowVisible(show); break;
        }
        // The height is recorded after every call, even when nothing changed.
        seen << m_w->session.height();
    }
    QCOMPARE(seen, heights);
    QCOMPARE((QList<int>{label(m_w->session, "timeCaption")->y(), label(m_w->session, "priceCaption")->y(), label(m_w->session, "limitCaption")->y()}), tops);
    QCOMPARE(label(m_w->session, "timeValue")->y(), label(m_w->session, "timeCaption")->y());
    QCOMPARE(label(m_w->session, "priceValue")->y(), label(m_w->session, "priceCaption")->y());
    QCOMPARE(label(m_w->session, "limitValue")->y(), label(m_w->session, "limitCaption")->y());
    // The logout button and the link below the rows keep their places whatever is hidden: 52 and
    // 80.
    QCOMPARE(button(m_w->session, "logoutButton")->y(), 52);
    QCOMPARE(label(m_w->session, "webLink")->y(), 80);
    // isVisibleTo asks about the window itself, which this test never shows.
    QTEST(label(m_w->session, "timeCaption")->isVisibleTo(&m_w->session), "timeShown");
    QTEST(label(m_w->session, "timeValue")->isVisibleTo(&m_w->session), "timeShown");
}

void TestWindows::limitText()
{
    // Before the server's first values: a dash, never a widget's name.
    for (const QLabel *value : {label(m_w->session, "timeValue"), label(m_w->session, "priceValue"), label(m_w->session, "limitValue")})
        QCOMPARE(value->text(), QStringLiteral("\u2013"));
    // Before any value the three labels show an en dash; an empty limit shows a plain hyphen and
    // disables both caption and value.
    m_w->session.showLimit(QByteArray());
    QCOMPARE(label(m_w->session, "limitValue")->text(), QStringLiteral("-"));
    QVERIFY(!label(m_w->session, "limitValue")->isEnabled());
    QVERIFY(!label(m_w->session, "limitCaption")->isEnabled());
    // The server's text is shown exactly, spaces kept, and caption and value are enabled again.
    m_w->session.showLimit(" 2:00 h ");
    QCOMPARE(label(m_w->session, "limitValue")->text(), QStringLiteral(" 2:00 h "));
    QVERIFY(label(m_w->session, "limitValue")->isEnabled());
    QVERIFY(label(m_w->session, "limitCaption")->isEnabled());

    // Values set while hidden are there at the next showing.
    m_w->session.setTime("00:42");
    // The value set before the window was shown must be there now that it is.
    m_w->session.show();
    QCOMPARE(label(m_w->session, "timeValue")->text(), QStringLiteral("00:42"));
}

void TestWindows::serverTextsArePlain()
{
    // Markup with bold and an image from a local file: a label taking this as rich text would
    // render the bold and load the image.
    const QByteArray markup = "<b>x</b><img src=\"file:///etc/passwd\">";
    m_w->session.setTime(markup);
    m_w->session.setPrice(markup);
    m_w->session.showLimit(markup);
    m_w->lock.showHostName(markup);
    // Each label is set to PlainText and shows the markup characters as text.
    for (QLabel *label : {label(m_w->session, "timeValue"), label(m_w->session, "priceValue"), label(m_w->session, "limitValue"), label(m_w->lock, "statusLine")}) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->text().contains(QString::fromLatin1(markup)));
    }
    // The sender line, up to the CRLF, becomes the title without being rendered; the rest becomes
    // the body.
    m_w->controller.performCommand(Command::Message, "<i>boss</i>\r\n" + markup);
    MessageWindow *window = m_w->messages.windows().value(0);
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Message from: <i>boss</i>"));
    QCOMPARE(window->text(), QString::fromLatin1(markup));
    // The body sits in a read-only plain text editor.
    QVERIFY(window->findChild<QPlainTextEdit *>()->isReadOnly());
}

void TestWindows::linkOpensInBrowser_data()
{
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QByteArray>("href");
    QTest::addColumn<QByteArrayList>("opened"); // as handed to the machine actions

    QTest::newRow("built-in address") << false << QByteArray() << QByteArrayList{"http://www.orbin.app"};
    // A configured address gets the same prefix and keeps its query.
    QTest::newRow("configured address") << true << QByteArray("cafe.test/menu?table=7")
                                        << QByteArrayList{"http://cafe.test/menu?table=7"};
    // An address with a space and a semicolon is not opened at all.
    QTest::newRow("no address") << true << QByteArray("cafe.test/a b;echo x") << QByteArrayList();
}

void TestWindows::linkOpensInBrowser()
{
    QFETCH(bool, configured);
    QFETCH(QByteArray, href);

    UrlRecorder browser;
    // Any http URL given to QDesktopServices now reaches browser.open; the guard removes the
    // handler at the end of the test so later tests are unaffected.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); });
    // A pointing hand marks the label as clickable.
    QCOMPARE(label(m_w->session, "webLink")->cursor().shape(), Qt::PointingHandCursor);
    if (configured)
        m_w->session.setLinkText(href);
    QTest::mouseClick(label(m_w->session, "webLink"), Qt::LeftButton);

    // opened is what the machine actions were asked to open.
    QTEST(m_w->machine.links, "opened");
    QCOMPARE(m_w->machine.commands, QByteArrayList()); // nothing through a shell
    // Only the machine actions know whether the customer's browser is the
    // guard's to start: the window never opens it itself.
    QCOMPARE(browser.urls, QList<QUrl>());
    // The link shows the address as configured, without the scheme that is added for opening.
    QCOMPARE(label(m_w->session, "webLink")->text(), configured ? QString::fromLocal8Bit(href) : QStringLiteral("www.orbin.app"));
}

void TestWindows::logoutConfirmation_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArrayList>("sent");
    // Yes, or Return with Yes focused, sends LOGOUT with an empty argument; every other answer
    // sends nothing.
    QTest::newRow("yes") << "yes" << int(LogoutConfirmation::ResultYes) << QByteArrayList{"LOGOUT "};
    QTest::newRow("enter") << "enter" << int(LogoutConfirmation::ResultYes) << QByteArrayList{"LOGOUT "};
    QTest::newRow("no") << "no" << int(LogoutConfirmation::ResultNo) << QByteArrayList();
    QTest::newRow("escape") << "escape" << int(LogoutConfirmation::ResultNo) << QByteArrayList();
    // Closing the box is a cancel, a result of its own, apart from No.
    QTest::newRow("close box") << "close" << int(LogoutConfirmation::ResultCancel) << QByteArrayList();
}

void TestWindows::logoutConfirmation()
{
    QFETCH(QString, answer);
    m_w->session.show();
    bool shownWithYesFocused = false;
    // The click below returns only after the confirmation is closed, so the answer is given from a
    // zero timer that runs inside its event loop.
    QTimer::singleShot(0, this, [&] {
        // Yes must have focus when the box shows, which is why Return answers Yes.
        shownWithYesFocused = m_w->logout.isVisible() && m_w->logout.focusWidget() == button(m_w->logout, "yesButton");
        if (answer == "yes")
            button(m_w->logout, "yesButton")->click();
        else if (answer == "enter")
            QTest::keyClick(&m_w->logout, Qt::Key_Return);
        else if (answer == "no")
            button(m_w->logout, "noButton")->click();
        else if (answer == "escape")
            QTest::keyClick(&m_w->logout, Qt::Key_Escape);
        else
            m_w->logout.close();
    });
    button(m_w->session, "logoutButton")->click();
    QVERIFY(shownWithYesFocused);
    // QTEST compares the dialog's result with the row's expected result code.
    QTEST(m_w->logout.result(), "result");
    QTEST(m_w->sender.lines, "sent");
    QVERIFY(!m_w->logout.isVisible());
    QVERIFY(m_w->session.isVisible()); // only the server's LOGOUT locks
}

void TestWindows::disabledLogoutAsksNothing()
{
    // With logout disabled, a click on the button must neither ask nor send.
    m_w->session.setLogoutEnabled(false);
    m_w->session.show();
    // Should the click open a dialog with its own loop, this timer would run inside it and fail.
    QTimer::singleShot(0, this, [&] { QVERIFY(!m_w->logout.isVisible()); });
    button(m_w->session, "logoutButton")->click();
    // A short wait lets anything queued by the click happen before the checks.
    QTest::qWait(10);
    QVERIFY(!m_w->logout.isVisible());
    QVERIFY(m_w->sender.lines.isEmpty());
}

void TestWindows::messageWindows_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    // The first CRLF splits sender from body, and any later CRLF becomes a plain newline.
    QTest::newRow("sender and lines") << QByteArray("Desk\r\nline 1\r\nline 2") << "Message from: Desk"
                                      << "line 1\nline 2";
    // Without a CRLF the sender is empty and the whole text is the body; a bare LF does not split.
    QTest::newRow("no crlf keeps text") << QByteArray("just this") << "Message from: " << "just this";
    QTest::newRow("lf only keeps text") << QByteArray("a\nb") << "Message from: " << "a\nb";
    QTest::newRow("starts with crlf") << QByteArray("\r\nbody") << "Message from: " << "body";
    // The sender is trimmed of spaces and tabs; the body is left exactly as it came.
    QTest::newRow("sender trimmed") << QByteArray(" \tBar \r\n x ") << "Message from: Bar" << " x ";
}

void TestWindows::messageWindows()
{
    QFETCH(QByteArray, text);
    m_w->controller.performCommand(Command::Message, text);
    // A second message shows that each one gets a window of its own, placed one cascade step
    // apart.
    m_w->controller.performCommand(Command::Message, "second\r\nmessage");
    const QList<MessageWindow *> windows = m_w->messages.windows();
    QCOMPARE(windows.size(), 2);
    QTEST(windows[0]->windowTitle(), "title");
    QTEST(windows[0]->text(), "body");
    QCOMPARE(windows[0]->size(), QSize(360, 240));
    QVERIFY(windows[0]->isVisible() && windows[1]->isVisible());
    // Centred on the screen, the second a step lower right: none hides
    // another, and both lie on the screen.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Within 4 pixels of the available area's centre, measured on the frame, to allow for
    // rounding.
    QVERIFY((windows[0]->frameGeometry().center() - area.center()).manhattanLength() <= 4);
    QCOMPARE(windows[1]->pos() - windows[0]->pos(), QPoint(MessageBoard::CascadeStep, MessageBoard::CascadeStep));
    QVERIFY(area.contains(windows[0]->frameGeometry()) && area.contains(windows[1]->frameGeometry()));

    windows[0]->close(); // frees itself
    // The list shrinks only once deletion has happened, which QTRY waits for.
    QTRY_COMPARE(m_w->messages.windows().size(), 1);
    QCOMPARE(m_w->messages.windows()[0], windows[1]);
}

void TestWindows::messageFloodStaysBounded()
{
    // 1000 messages from 1000 senders, far more than the windows allowed.
    for (int i = 0; i < 1000; ++i)
        m_w->controller.performCommand(Command::Message, "Desk " + QByteArray::number(i) + "\r\nmessage " + QByteArray::number(i));
    const QList<MessageWindow *> windows = m_w->messages.windows();
    // Desk 0 to Desk 19 each get a window, so the titles below fix MaxMessageWindows at 20.
    QCOMPARE(windows.size(), SessionController::MaxMessageWindows);
    QCOMPARE(windows.first()->windowTitle(), QStringLiteral("Message from: Desk 0"));
    QCOMPARE(windows.last()->windowTitle(), QStringLiteral("Message from: Desk 19"));
    // Nothing is lost: the rest follow in the newest window, each under its
    // own sender line.
    const QString newest = windows.last()->text();
    // An appended message is set off by a blank line and a "Message from:" line of its own; the
    // window's first message has its title instead.
    QVERIFY(newest.startsWith(QStringLiteral("message 19\n\nMessage from: Desk 20\nmessage 20\n")));
    QVERIFY(newest.endsWith(QStringLiteral("Message from: Desk 999\nmessage 999")));
    // The 980 messages from Desk 20 to Desk 999, each under its own sender line.
    QCOMPARE(newest.count(QStringLiteral("Message from: ")), 980);

    // Closing one makes room for a window of its own again.
    windows.first()->close();
    // The closed window is freed later, hence the wait.
    QTRY_COMPARE(m_w->messages.windows().size(), SessionController::MaxMessageWindows - 1);
    m_w->controller.performCommand(Command::Message, "Desk\r\nnew");
    // With a slot free, the next message opens a new window rather than being appended.
    QCOMPARE(m_w->messages.windows().last()->windowTitle(), QStringLiteral("Message from: Desk"));
}

// A flood of the longest lines a server can send: the window keeps 1 MiB of
// the newest text, in whole lines, and nothing to undo.
void TestWindows::longLinesStayWithinBytes()
{
    // The window is made without being shown; appending works either way.
    MessageWindow window("Desk\r\nthe first message");
    // 400 lines of 8000 characters are 6.4 MB as QChar, far past MaxTextBytes, so the text must be
    // trimmed many times.
    const QByteArray line(8000, 'x');
    for (int i = 0; i < 400; ++i)
        window.appendMessage("Desk " + QByteArray::number(i) + "\r\n" + line);

    const QString text = window.text();
    // Counted as QString storage, two bytes per character, the unit in which MaxTextBytes is
    // checked here.
    const qsizetype bytes = text.size() * qsizetype(sizeof(QChar));
    QVERIFY2(bytes <= MessageWindow::MaxTextBytes, qPrintable(QString::number(bytes)));
    // A lower bound: no more than about two messages' worth, a line and its sender rounded to 8100
    // characters, may be trimmed beyond what the limit needs.
    QVERIFY(bytes > MessageWindow::MaxTextBytes - 2 * 8100 * qsizetype(sizeof(QChar)));
    QVERIFY(text.endsWith(QStringLiteral("Message from: Desk 399\n") + QString::fromLatin1(line)));
    QVERIFY(!text.contains(QStringLiteral("the first message")));
    // Trimming happens in whole lines, so the first line left is a blank separator, a sender line
    // or a whole message line, never part of one.
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(first.isEmpty() || first.startsWith(QStringLiteral("Message from: Desk "))
                 || first == QString::fromLatin1(line),
             qPrintable(first.left(40)));
    // Appending leaves no undo history, which would otherwise still hold the trimmed text.
    QVERIFY(!window.findChild<QPlainTextEdit *>()->document()->isUndoAvailable());
}

void TestWindows::messageBeepsOnceASecond()
{
    MessageWindow window("Desk\r\nhello");
    // beeped is counted by the spy rather than heard.
    QSignalSpy beeps(&window, &MessageWindow::beeped);
    QElapsedTimer clock;
    clock.start();
    window.show();
    for (int i = 0; i < 20; ++i)
        window.appendMessage("Desk\r\nagain");
    // At least the first message beeps, and there is at most one beep for each second begun since
    // the clock started: 20 messages in the first second give one.
    QVERIFY(beeps.size() >= 1);
    QVERIFY(beeps.size() <= 1 + clock.elapsed() / 1000);
    // A second on, the next message beeps again.
    QTRY_VERIFY_WITH_TIMEOUT((window.appendMessage("Desk\r\nlater"), beeps.size() >= 2), 5000);
    QVERIFY(beeps.size() <= 1 + clock.elapsed() / 1000);
}

// The link lost in a session: the session window says so in the link's
// place, and the session goes on.
void TestWindows::serverOfflineSign()
{
    // Unlocked first, since the sign belongs to the session window.
    m_w->controller.unlockWorkstation();
    emit m_w->link.stateChanged(ServerLink::State::Connected);
    QVERIFY(!label(m_w->session, "offlineSign")->isVisibleTo(&m_w->session));
    QVERIFY(label(m_w->session, "webLink")->isVisibleTo(&m_w->session));
    // Searching counts as offline: the sign takes the link's place and the session window stays
    // up.
    emit m_w->link.stateChanged(ServerLink::State::Searching);
    QVERIFY(label(m_w->session, "offlineSign")->isVisibleTo(&m_w->session));
    QVERIFY(!label(m_w->session, "webLink")->isVisibleTo(&m_w->session));
    QCOMPARE(label(m_w->session, "offlineSign")->text(), QStringLiteral("Server offline"));
    QVERIFY(m_w->session.isVisible() && !m_w->lock.isVisible());
}

void TestWindows::lockClosesMessagesAndCancelsConfirmation()
{
    m_w->controller.unlockWorkstation();
    m_w->controller.performCommand(Command::Message, "a\r\nb");
    m_w->controller.performCommand(Command::Message, "c\r\nd");
    bool asked = false;
    // This runs inside the confirmation's event loop, so the lock comes while the question is
    // still open.
    QTimer::singleShot(0, this, [&] {
        asked = m_w->logout.isVisible();
        m_w->controller.lockWorkstation();
    });
    button(m_w->session, "logoutButton")->click();
    QVERIFY(asked);
    // The lock cancels the question, which is not a No, and no LOGOUT is sent.
    QCOMPARE(m_w->logout.result(), int(LogoutConfirmation::ResultCancel));
    QVERIFY(m_w->sender.lines.isEmpty());
    // The message windows are closed, and freed later.
    QTRY_VERIFY(m_w->messages.windows().isEmpty());
    QVERIFY(m_w->lock.isVisible());
    QVERIFY(!m_w->session.isVisible());
}

void TestWindows::messageRightAfterLockGetsWindowOfItsOwn()
{
    // LOGOUT and a MESSAGE in the same read: the windows closed by the lock
    // are still there, waiting to be freed, when the message comes.
    m_w->controller.unlockWorkstation();
    // Each QPointer becomes null when its window is deleted, which is how the check below sees
    // them freed.
    QList<QPointer<MessageWindow>> before;
    for (int i = 0; i < SessionController::MaxMessageWindows; ++i) {
        m_w->controller.performCommand(Command::Message, "Desk\r\nold " + QByteArray::number(i));
        before << m_w->messages.windows().last();
    }
    QCOMPARE(m_w->messages.windows().size(), SessionController::MaxMessageWindows);
    m_w->controller.lockWorkstation();
    // The old windows are not yet deleted when this comes, yet it must not be appended to any of
    // them.
    m_w->controller.performCommand(Command::Message, "Bar\r\nafter the lock");

    // Waits until every old window has been deleted.
    QTRY_VERIFY(std::all_of(before.cbegin(), before.cend(), [](const auto &window) { return window.isNull(); }));
    const QList<MessageWindow *> windows = m_w->messages.windows();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows[0]->isVisible());
    QCOMPARE(windows[0]->windowTitle(), QStringLiteral("Message from: Bar"));
    QCOMPARE(windows[0]->text(), QStringLiteral("after the lock"));
}

void TestWindows::unlockAndLock()
{
    m_w->state.exitPassword = "pw";
    m_w->controller.lockWorkstation();
    // PAY offers Start on the lock screen, and the attendant's keys open the panel.
    m_w->controller.performCommand(Command::Pay, QByteArray());
    pressAttendantKeys(m_w->lock);
    QVERIFY(widget(m_w->lock, "passwordPanel")->isVisible() && button(m_w->lock, "startButton")->isVisible());

    // Unlocking hides the panel and Start along with the lock and shows the session window.
    m_w->controller.unlockWorkstation();
    QVERIFY(!m_w->lock.isVisible());
    QVERIFY(!widget(m_w->lock, "passwordPanel")->isVisibleTo(&m_w->lock));
    QVERIFY(!button(m_w->lock, "startButton")->isVisibleTo(&m_w->lock));
    QVERIFY(m_w->session.isVisible());
    m_w->controller.unlockWorkstation(); // again: nothing changes
    QVERIFY(m_w->session.isVisible() && !m_w->lock.isVisible());

    m_w->controller.lockWorkstation();
    QVERIFY(m_w->lock.isVisible());
    // Locked, the lock window covers its whole screen.
    QCOMPARE(m_w->lock.geometry(), m_w->lock.screen()->geometry());
    QVERIFY(!m_w->session.isVisible());
    QVERIFY(!button(m_w->lock, "startButton")->isVisible()); // back only with the next PAY
    m_w->controller.lockWorkstation(); // again: still locked
    QVERIFY(m_w->lock.isVisible() && !m_w->session.isVisible());
}

void TestWindows::startButtonFollowsLoginSetting()
{
    m_w->controller.lockWorkstation();
    // PAY shows Start only when loginEnabled holds at the moment it comes.
    m_w->state.loginEnabled = false;
    m_w->controller.performCommand(Command::Pay, QByteArray());
    QVERIFY(!button(m_w->lock, "startButton")->isVisible());
    m_w->state.loginEnabled = true;
    m_w->controller.performCommand(Command::Pay, QByteArray());
    QVERIFY(button(m_w->lock, "startButton")->isVisible());
    // A fixed place and size in pixels, and NoFocus, so the button cannot take keyboard focus.
    QCOMPARE(button(m_w->lock, "startButton")->geometry(), QRect(16, 56, 121, 33));
    QCOMPARE(button(m_w->lock, "startButton")->focusPolicy(), Qt::NoFocus);
    button(m_w->lock, "startButton")->click();
    // A click sends LOGINREQ with an empty argument.
    QCOMPARE(m_w->sender.lines, QByteArrayList{"LOGINREQ "});
}

void TestWindows::statusLine()
{
    m_w->controller.lockWorkstation();
    // Before any host name the line says offline, with one space of padding each side.
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QStringLiteral(" * Offline * "));
    QVERIFY(label(m_w->lock, "statusLine")->isVisible());
    QCOMPARE(label(m_w->lock, "statusLine")->pos(), QPoint(16, 16));
    // An empty host name hides the line, which keeps only its two padding spaces.
    m_w->lock.showHostName(QByteArray());
    QVERIFY(!label(m_w->lock, "statusLine")->isVisible());
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QStringLiteral("  "));
    m_w->lock.showHostName("pc-07");
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QStringLiteral(" pc-07 "));
    QVERIFY(label(m_w->lock, "statusLine")->isVisible());

    // A refused session: out of order before the rest, until it is over,
    // whatever the link shows meanwhile.
    const QString outOfOrder = QStringLiteral("Out of order: no session can start on this PC. Please ask at the desk.");
    m_w->lock.showOutOfOrder(true);
    // Out of order comes first, then " | " and the host name.
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QLatin1Char(' ') + outOfOrder + QStringLiteral(" | pc-07 "));
    m_w->lock.showHostName(QByteArray());
    // Without a host name the separator goes too, and the line stays up for the out-of-order text
    // alone.
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QLatin1Char(' ') + outOfOrder + QLatin1Char(' '));
    QVERIFY(label(m_w->lock, "statusLine")->isVisible());
    m_w->lock.showHostName("pc-08");
    m_w->lock.showOutOfOrder(false);
    // Turning out-of-order off leaves the latest host name, set while it was on.
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QStringLiteral(" pc-08 "));
}

void TestWindows::waylandNoticeOnStatusLine_data()
{
    QTest::addColumn<bool>("notice");
    QTest::newRow("X11 session") << false;
    QTest::newRow("Wayland session") << true;
}

// The notice, given by the controller when the set is made, stays before
// whatever the status line shows.
void TestWindows::waylandNoticeOnStatusLine()
{
    QFETCH(bool, notice);
    // The old set goes first, so the new set below reads the session type set here; the guard
    // clears it again for the tests that follow.
    m_w.reset();
    const auto unset = qScopeGuard([] { qunsetenv("XDG_SESSION_TYPE"); });
    qputenv("XDG_SESSION_TYPE", notice ? "wayland" : "x11");
    m_w = std::make_unique<WindowSet>();

    const QString prefix = notice ? QStringLiteral("Wayland session: this PC cannot be locked") : QString();
    // Follows the status line's rule: padding, the notice first, then " | " and the link text only
    // when there is some.
    auto shown = [&](const QString &linkText) {
        if (prefix.isEmpty())
            return QLatin1Char(' ') + linkText + QLatin1Char(' ');
        return QLatin1Char(' ') + prefix + (linkText.isEmpty() ? QString() : QStringLiteral(" | ") + linkText)
               + QLatin1Char(' ');
    };
    m_w->controller.lockWorkstation();
    QCOMPARE(label(m_w->lock, "statusLine")->text(), shown(QStringLiteral("* Offline *")));
    m_w->lock.showHostName("pc-07");
    QCOMPARE(label(m_w->lock, "statusLine")->text(), shown(QStringLiteral("pc-07")));
    QVERIFY(label(m_w->lock, "statusLine")->isVisible());
    // The line is sized to its text.
    QCOMPARE(label(m_w->lock, "statusLine")->width(), label(m_w->lock, "statusLine")->sizeHint().width());
    m_w->lock.showHostName(QByteArray());
    QCOMPARE(label(m_w->lock, "statusLine")->isVisible(), notice); // the notice stays up on its own
}

void TestWindows::passwordPanel_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<quint32>("nativeKey");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("quits");

    const auto ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
    // No exit password: the keys do nothing and no panel is made.
    QTest::newRow("no password") << QByteArray() << Qt::KeyboardModifiers(ctrlAlt) << 0u << "" << false << false;
    QTest::newRow("right") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0u << "Secret" << true << true;
    // The password is compared with case kept, so "secret" is wrong.
    QTest::newRow("wrong") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0u << "secret" << true << false;
    // Shift held as well still opens the panel.
    QTest::newRow("with shift") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt | Qt::ShiftModifier) << 0u
                                << "Secret" << true << true;
    // This row's native key, sent with Qt key 0, opens the panel just as Ctrl+Alt+F4 does.
    QTest::newRow("console key") << QByteArray("Secret") << Qt::KeyboardModifiers(ctrlAlt) << 0x1008FE04u
                                 << "Secret" << true << true;
    // Ctrl alone or Alt alone is not enough.
    QTest::newRow("ctrl only") << QByteArray("Secret") << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << "" << false << false;
    QTest::newRow("alt only") << QByteArray("Secret") << Qt::KeyboardModifiers(Qt::AltModifier) << 0u << "" << false << false;
}

void TestWindows::passwordPanel()
{
    QFETCH(QByteArray, password);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(quint32, nativeKey);
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    QFETCH(bool, quits);

    m_w->state.exitPassword = password;
    m_w->controller.lockWorkstation();
    QVERIFY(!widget(m_w->lock, "passwordPanel")); // made when first asked for
    // With a native key the Qt key is 0, so only nativeKey can open the panel.
    pressKey(m_w->lock, nativeKey ? 0 : int(Qt::Key_F4), nativeKey, modifiers);
    QWidget *panel = widget(m_w->lock, "passwordPanel");
    QCOMPARE(panel && panel->isVisible(), opens);
    if (!opens)
        return;
    QCOMPARE(passwordEdit(m_w->lock)->echoMode(), QLineEdit::Password);
    QCOMPARE(panel->geometry().center() / 4, m_w->lock.rect().center() / 4); // centred, give or take rounding
    // Opened again: empty.
    QTest::keyClicks(passwordEdit(m_w->lock), QStringLiteral("stale"));
    // Escape closes the panel; opening it again must clear the stale text.
    QTest::keyClick(passwordEdit(m_w->lock), Qt::Key_Escape);
    pressKey(m_w->lock, nativeKey ? 0 : int(Qt::Key_F4), nativeKey, modifiers);
    QVERIFY(panel->isVisible());
    QVERIFY(passwordEdit(m_w->lock)->text().isEmpty());

    QTest::keyClicks(passwordEdit(m_w->lock), typed);
    QTest::keyClick(passwordEdit(m_w->lock), Qt::Key_Return);
    // A right password terminates once and closes the panel; a wrong one leaves the panel up with
    // the box cleared.
    QCOMPARE(m_w->terminations, quits ? 1 : 0);
    QCOMPARE(panel->isVisible(), !quits);
    if (!quits)
        QVERIFY(passwordEdit(m_w->lock)->text().isEmpty());
}

void TestWindows::enterOnFocusedControl_data()
{
    QTest::addColumn<QString>("focused"); // object name of the panel's control
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("panelShown");
    QTest::addColumn<QString>("left"); // in the box afterwards

    // Each case runs twice, once with the main Return key and once with keypad Enter.
    for (const auto &[name, key] : {std::pair{"Return", int(Qt::Key_Return)}, std::pair{"Enter", int(Qt::Key_Enter)}}) {
        const QByteArray on(name);
        // Enter on OK or in the box checks the password; on Cancel it closes the panel and leaves
        // the text in the box.
        QTest::newRow(on + " on OK, right password") << "passwordOkButton" << key << "Secret" << true << false << "Secret";
        // A wrong password keeps the panel up and empties the box.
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
    m_w->controller.lockWorkstation();
    pressAttendantKeys(m_w->lock);
    QVERIFY(widget(m_w->lock, "passwordPanel")->isVisible());
    QTest::keyClicks(passwordEdit(m_w->lock), typed);
    auto *control = widget(m_w->lock, "passwordPanel")->findChild<QWidget *>(focused);
    QVERIFY(control);
    // Focus given by tab, as a user would reach the control.
    control->setFocus(Qt::TabFocusReason);
    // Waits until the focus has arrived before sending the key.
    QTRY_COMPARE(QApplication::focusWidget(), control);

    // Keypad Enter carries KeypadModifier, as a real keypad press does.
    QTest::keyClick(control, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(m_w->terminations, quits ? 1 : 0);
    QTEST(widget(m_w->lock, "passwordPanel")->isVisible(), "panelShown");
    QTEST(passwordEdit(m_w->lock)->text(), "left");
}

void TestWindows::attemptPauseMessageFitsPanel()
{
    m_w->state.exitPassword = "Secret";
    m_w->controller.lockWorkstation();
    pressAttendantKeys(m_w->lock);
    // MaxPasswordAttempts empty tries, each one wrong, start the pause.
    for (int i = 0; i < SessionController::MaxPasswordAttempts; ++i)
        QTest::keyClick(passwordEdit(m_w->lock), Qt::Key_Return);
    const QLabel *message = label(m_w->lock, "attemptsLine");
    QVERIFY(message->isVisible());
    QCOMPARE(message->text(), QStringLiteral("Too many attempts. Wait 30 s."));
    QCOMPARE(message->textFormat(), Qt::PlainText);
    // The message lies inside the panel, is not cut off in either direction, and overlaps neither
    // button.
    QVERIFY(widget(m_w->lock, "passwordPanel")->contentsRect().contains(message->geometry()));
    QVERIFY(message->sizeHint().width() <= message->width());
    QVERIFY(message->sizeHint().height() <= message->height());
    for (const QWidget *control : {static_cast<QWidget *>(button(m_w->lock, "passwordOkButton")), static_cast<QWidget *>(button(m_w->lock, "passwordCancelButton"))})
        QVERIFY(!message->geometry().intersects(control->geometry()));
    const QRect panel = widget(m_w->lock, "passwordPanel")->geometry();
    // The panel is still centred with the message in it, within rounding.
    QCOMPARE(panel.center() / 4, m_w->lock.rect().center() / 4);
}

void TestWindows::backgroundClickAndEscapeClosePanel()
{
    m_w->state.exitPassword = "Secret";
    m_w->controller.lockWorkstation();
    pressAttendantKeys(m_w->lock);
    // A click inside the panel, near its corner, keeps it open.
    QTest::mouseClick(widget(m_w->lock, "passwordPanel"), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(widget(m_w->lock, "passwordPanel")->isVisible()); // a click inside the panel keeps it
    // A click on the background behind the panel closes it.
    QTest::mouseClick(widget(m_w->lock, "background"), Qt::LeftButton, {}, QPoint(5, 500));
    QVERIFY(!widget(m_w->lock, "passwordPanel")->isVisible());

    pressAttendantKeys(m_w->lock);
    passwordEdit(m_w->lock)->setFocus();
    QTest::keyClicks(passwordEdit(m_w->lock), QStringLiteral("abc"));
    QTest::keyClick(passwordEdit(m_w->lock), Qt::Key_Escape);
    QVERIFY(!widget(m_w->lock, "passwordPanel")->isVisible());
    // Escape keeps the typed text; passwordPanel shows that it is cleared when the panel next
    // opens.
    QCOMPARE(passwordEdit(m_w->lock)->text(), QStringLiteral("abc"));
    QCOMPARE(m_w->terminations, 0);
}

// orbin.ini's settings, read by the controller, reach the windows.
void TestWindows::configurationReachesTheWindows()
{
    QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // A link, the time row off, a background and a logo that do not exist, a café name with
    // markup, and the modern-light look.
    ini.write("HREF=cafe.test\nSHOWTIME=DISABLE\nBACKGROUND=missing.png\nCAFENAME=Net <b>Corner</b>\n"
              "LOOK=modern-light\nLOGO=missing-logo.png\n");
    ini.close();
    // The height before, to see the time row gone once the classic face is back.
    const int height = m_w->session.height();

    // The file is written before readConfiguration reads it.
    m_w->controller.readConfiguration();
    m_w->controller.lockWorkstation();
    // QTRY, since the name may reach the label only after events are processed; it is shown as
    // plain text, markup and all.
    QTRY_COMPARE(label(m_w->lock, "cafeName")->text(), QStringLiteral("Net <b>Corner</b>"));
    QCOMPARE(label(m_w->lock, "cafeName")->textFormat(), Qt::PlainText);
    QVERIFY(widget(m_w->session, "sessionPanel")); // the modern face
    // The missing logo is named in the log.
    QVERIFY(logContents().contains("missing-logo.png"));
    // Back to the classic face, to check the link and the rows there.
    m_w->session.setLook(Look::Classic);
    QCOMPARE(label(m_w->session, "webLink")->text(), QStringLiteral("cafe.test"));
    QVERIFY(!label(m_w->session, "timeValue")->isVisibleTo(&m_w->session));
    QVERIFY(m_w->session.height() < height);
    // A picture that cannot be read is logged; the built-in one shows.
    QVERIFY(logContents().contains("missing.png"));
    QVERIFY(widget(m_w->lock, "background")->isVisible());
}

void TestWindows::closeRequestsRefused()
{
    m_w->controller.lockWorkstation();
    m_w->session.show();
    // close() returns false when the close is refused: neither window goes and nothing terminates.
    QVERIFY(!m_w->lock.close());
    QVERIFY(!m_w->session.close());
    QVERIFY(m_w->lock.isVisible() && m_w->session.isVisible());
    QCOMPARE(m_w->terminations, 0);
}

void TestWindows::commandsDriveTheWindows()
{
    using Server::Command;
    m_w->controller.lockWorkstation();
    // The link's signals drive the same windows that performCommand does.
    emit m_w->link.commandReceived(Command::Pay, QByteArray());
    QVERIFY(button(m_w->lock, "startButton")->isVisible());
    emit m_w->link.commandReceived(Command::Time, "00:42");
    emit m_w->link.commandReceived(Command::Price, "1.50");
    emit m_w->link.commandReceived(Command::Limit, "2:00");
    // LOGIN hides the lock and shows the session with the values that came before it.
    emit m_w->link.commandReceived(Command::Login, "ignored");
    QVERIFY(!m_w->lock.isVisible());
    QVERIFY(m_w->session.isVisible());
    QCOMPARE(label(m_w->session, "timeValue")->text(), QStringLiteral("00:42"));
    QCOMPARE(label(m_w->session, "priceValue")->text(), QStringLiteral("1.50"));
    emit m_w->link.commandReceived(Command::Message, "Desk\r\nHello");
    QCOMPARE(m_w->messages.windows().size(), 1);
    emit m_w->link.commandReceived(Command::Logout, QByteArray());
    QVERIFY(m_w->lock.isVisible());
    QVERIFY(!m_w->session.isVisible());
    // LOGOUT only locks; KILL is what terminates.
    QCOMPARE(m_w->terminations, 0);
    emit m_w->link.commandReceived(Command::Kill, QByteArray());
    QCOMPARE(m_w->terminations, 1);
}

// The link's state on the status line: the host name once connected, and
// "Initialization ..." gone for good; offline otherwise, Start hidden always.
void TestWindows::linkStateOnStatusLine()
{
    m_w->controller.lockWorkstation();
    // The wait panel shows when the workstation first locks.
    QVERIFY(label(m_w->lock, "waitPanel")->isVisible());
    emit m_w->link.commandReceived(Server::Command::Pay, QByteArray());
    QVERIFY(button(m_w->lock, "startButton")->isVisible());
    emit m_w->link.stateChanged(ServerLink::State::Connected);
    // Connected shows this machine's own host name from ServerLink.
    QCOMPARE(label(m_w->lock, "statusLine")->text(), ' ' + QString::fromLocal8Bit(ServerLink::hostName()) + ' ');
    QVERIFY(!label(m_w->lock, "waitPanel")->isVisible());
    // Connecting hides both the wait panel and Start, even though PAY had shown Start.
    QVERIFY(!button(m_w->lock, "startButton")->isVisible());
    // PAY again, then the link is lost: Start stays hidden while offline.
    emit m_w->link.commandReceived(Server::Command::Pay, QByteArray());
    emit m_w->link.stateChanged(ServerLink::State::Searching);
    QCOMPARE(label(m_w->lock, "statusLine")->text(), QStringLiteral(" * Offline * "));
    QVERIFY(!button(m_w->lock, "startButton")->isVisible());
    QVERIFY(!label(m_w->lock, "waitPanel")->isVisible()); // not back with the next connection loss
}

void TestWindows::pictureLetGoWhileIdle_data()
{
    QTest::addColumn<QByteArray>("configured"); // BACKGROUND=, a picture written by the test
    QTest::newRow("built-in picture") << QByteArray();
    QTest::newRow("configured picture") << QByteArray("cafe.png");
}

// The lock screen idles for hours: its picture is decoded for painting, let
// go a while after, and decoded again, the same, when next painted.
void TestWindows::pictureLetGoWhileIdle()
{
    QFETCH(QByteArray, configured);
    if (!configured.isEmpty()) {
        // A single flat colour, so a pixel of the stretched picture can be checked against it.
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(0x20, 0x90, 0x40));
        QVERIFY(picture.save(m_dir.filePath(QString::fromLatin1(configured))));
        QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // An absolute path, written in the file system's encoding.
        ini.write("BACKGROUND=" + QFile::encodeName(m_dir.filePath(QString::fromLatin1(configured))) + "\n");
        ini.close();
        m_w->controller.readConfiguration();
    }
    m_w->controller.lockWorkstation();
    auto *background = m_w->lock.findChild<StretchedPicture *>(QStringLiteral("background"));
    QVERIFY(background);
    // The decoded picture is let go after 50 ms, so the test need not wait long.
    background->setDecodedPictureLife(std::chrono::milliseconds(50));
    // grab paints the window, which decodes the picture.
    const QImage first = m_w->lock.grab().toImage();
    QVERIFY(background->holdsDecodedPicture());
    // QTRY waits out the 50 ms.
    QTRY_VERIFY(!background->holdsDecodedPicture());
    // Painted again, it is decoded again and pixel for pixel the same.
    QCOMPARE(m_w->lock.grab().toImage(), first);
    QVERIFY(background->holdsDecodedPicture());
    if (!configured.isEmpty())
        QCOMPARE(first.pixelColor(first.width() / 2, first.height() - 5), QColor(0x20, 0x90, 0x40));
}

void TestWindows::pictureStretchedWhole_data()
{
    QTest::addColumn<bool>("builtIn");
    QTest::addColumn<bool>("transparent");
    QTest::newRow("built-in picture, 256 colours") << true << false;
    QTest::newRow("configured picture") << false << false;
    QTest::newRow("configured picture, half transparent") << false << true;
}

// The picture is stretched over the window in bands; any part of the window,
// painted alone or with the rest, shows what one stretch of the whole picture
// shows there.
void TestWindows::pictureStretchedWhole()
{
    QFETCH(bool, builtIn);
    QFETCH(bool, transparent);
    // The built-in picture from the resources; a configured file replaces it below.
    QImage picture = builtInPicture(QStringLiteral(":/pictures/background.bmp"));
    if (!builtIn) {
        // Stripes one row high: any row taken from the wrong place shows.
        picture = QImage(97, 61, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixelColor(x, y, QColor(y * 4, x * 2, (x * y) % 256, transparent ? 128 : 255));
        const QString file = m_dir.filePath(QStringLiteral("stripes.png"));
        QVERIFY(picture.save(file));
        QFile ini(m_dir.filePath(QStringLiteral("orbin.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("BACKGROUND=" + QFile::encodeName(file) + "\n");
        ini.close();
        m_w->controller.readConfiguration();
    }
    m_w->controller.lockWorkstation();
    auto *background = m_w->lock.findChild<StretchedPicture *>(QStringLiteral("background"));
    QVERIFY(background);
    // Waits for the lock window's layout to give the background its full size.
    QTRY_VERIFY(background->width() > 200 && background->height() > 200);

    // Expected: the whole picture stretched once, smoothly, onto black. The painted images start
    // white, so a half transparent picture must come out over black whatever is under the widget.
    QImage expected(background->size(), QImage::Format_RGB32);
    expected.fill(Qt::black);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(expected.rect(), picture);
    }
    // The whole window, and two parts at odd places that can cut across the bands.
    const QRect parts[] = {background->rect(), QRect(16, 16, 150, 30), QRect(40, 63, 90, 70)};
    for (const QRect &part : parts) {
        QImage painted(background->size(), QImage::Format_RGB32);
        painted.fill(Qt::white);
        // render paints only the part's region, at the part's own place, so each part is painted
        // alone.
        background->render(&painted, part.topLeft(), QRegion(part), QWidget::DrawChildren);
        QCOMPARE(painted.copy(part), expected.copy(part));
    }
}

// The lock screen's line says what to do now, as the state changes; in the
// greeter an opened session leaves it up, saying so, with the grabs let go.
void TestWindows::guidanceFollowsTheState()
{
    LockWindow &lock = m_w->lock;
    // As in the greeter: the lock stays up until a session starts.
    lock.setKeptUntilSessionStarts(true);
    // With no link yet, the guidance is NoLink.
    lock.showOffline();
    lock.showLocked();
    QLabel *line = label(lock, "guidance");
    QVERIFY(line);
    // True when the guidance matches, the line is visible, and its text is what guidanceText gives
    // for it with the Start button's label.
    const auto shows = [&](Guidance expected) {
        return lock.guidance() == expected && line->isVisible()
               && line->text() == guidanceText(expected, button(lock, "startButton")->text());
    };
    QTRY_VERIFY(shows(Guidance::NoLink));
    lock.showHostName("pc-07");
    // A host name means a link: ask at the counter until Start is offered.
    QVERIFY(shows(Guidance::AskAtCounter));
    lock.setStartOffered(true);
    QVERIFY(shows(Guidance::PressStart));
    QVERIFY(line->text().contains(QStringLiteral("Start")));
    // Out of order overrides Start; once it is cleared, Start's guidance comes back.
    lock.showOutOfOrder(true);
    QVERIFY(shows(Guidance::OutOfOrder));
    lock.showOutOfOrder(false);
    QVERIFY(shows(Guidance::PressStart));

    // Kept up: unlocking leaves the window shown but not locked, with Start hidden.
    lock.hideUnlocked();
    QVERIFY(shows(Guidance::SessionStarting));
    QVERIFY(lock.isVisible());
    QVERIFY(!lock.isLocked());
    QVERIFY(!button(lock, "startButton")->isVisible());
    lock.showLocked();
    QVERIFY(shows(Guidance::AskAtCounter)); // Start is offered again by the server, if at all
    QVERIFY(lock.isLocked());

    // Without keeping, unlocking hides the window.
    lock.setKeptUntilSessionStarts(false);
    lock.hideUnlocked();
    QVERIFY(!lock.isVisible());
}

void TestWindows::modernSessionWindow_data()
{
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QString>("leftCaption"); // empty: no limit row
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("warning");
    // Time left is limit minus time used: 1:25 − 0:25 = 1:00.
    QTest::newRow("an hour left") << QByteArray("0:25") << QByteArray("1:25") << "Time left:" << "1:00" << false;
    // 1:25 − 1:20 = 0:05, shown in the warning colour.
    QTest::newRow("five minutes left") << QByteArray("01:20") << QByteArray("1:25") << "Time left:" << "0:05" << true;
    // Past the limit the time left stops at 0:00.
    QTest::newRow("past the limit") << QByteArray("2:00") << QByteArray("1:25") << "Time left:" << "0:00" << true;
    // Bare numbers are minutes: 90 − 30 = 60, shown as 1:00.
    QTest::newRow("minutes alone") << QByteArray("30") << QByteArray("90") << "Time left:" << "1:00" << false;
    // 1:30:00 − 1:24:59 = 0:05:01, shown as 0:06, so a part minute counts as a whole one, and six
    // minutes left is not yet a warning.
    QTest::newRow("with seconds") << QByteArray("1:24:59") << QByteArray("1:30") << "Time left:" << "0:06" << false;
    // A limit that does not read as a duration is shown as sent, under "Limit:".
    QTest::newRow("a limit in money: the server's text") << QByteArray("0:25") << QByteArray("5.00 EUR")
                                                         << "Limit:" << "5.00 EUR" << false;
    // No limit: no row for time left.
    QTest::newRow("no limit") << QByteArray("0:25") << QByteArray() << QString() << QString() << false;
}

// The modern face: the time used large, the time left worked out from the
// server's two texts when both read as durations, in the warning colour in
// its last minutes; the server's own text otherwise; the web link only when
// the owner set one.
void TestWindows::modernSessionWindow()
{
    QFETCH(QByteArray, time);
    QFETCH(QByteArray, limit);
    QFETCH(QString, leftCaption);
    QFETCH(QString, left);
    QFETCH(bool, warning);
    SessionWindow &session = m_w->session;
    session.setLook(Look::ModernDark);
    session.setTime(time);
    session.showLimit(limit);
    // showSession shows the window; QTRY waits for it to appear.
    session.showSession();
    QTRY_VERIFY(session.isVisible());
    QCOMPARE(label(session, "modernTime")->text(), QString::fromLatin1(time));
    QCOMPARE(label(session, "modernLeft")->isVisible(), !leftCaption.isEmpty());
    if (!leftCaption.isEmpty()) {
        QCOMPARE(label(session, "modernLeftCaption")->text(), leftCaption);
        QCOMPARE(label(session, "modernLeft")->text(), left);
        // The warning is a dynamic property of the label, true only in the last minutes.
        QCOMPARE(label(session, "modernLeft")->property("warning").toBool(), warning);
    }
    // No link text has been set yet, so the modern link is hidden.
    QVERIFY(!label(session, "modernWebLink")->isVisible());
    session.setLinkText("menu.cafe.test");
    QVERIFY(label(session, "modernWebLink")->isVisible());
    // Everything inside the window.
    for (const QWidget *part : session.findChild<QWidget *>(QStringLiteral("sessionPanel"))->findChildren<QWidget *>()) {
        // Each visible part is translated by its parent's position, one level up, and must lie
        // within the window.
        if (part->isVisible())
            QVERIFY2(session.rect().contains(part->geometry().translated(part->parentWidget()->pos())),
                     qPrintable(part->objectName()));
    }
    // Switching back hides the modern panel and shows the classic rows again.
    session.setLook(Look::Classic);
    QVERIFY(!widget(session, "sessionPanel")->isVisible());
    QVERIFY(label(session, "timeCaption")->isVisible());
}

// Widgets need a QApplication, which QTEST_MAIN makes.
QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
