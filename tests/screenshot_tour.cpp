// Puts Orbin's windows through their states on the current X display, in one
// look, and saves a screenshot of the whole screen for each: the lock screen
// offline, waiting for the counter, with Start offered, with the password
// panel, while a session starts and out of order; the session window, the
// logout confirmation and a message window.
//
//     screenshot_tour [--look classic|modern|modern-light] [--check] OUTPUT_FOLDER
//
// The classic look's shots are named after the state (locked.png ...), the
// others' after the look too (modern-locked.png ...). With --check, each
// shot's texts are checked as well: every text of every window shown lies
// inside the screen and is drawn whole (not cut, not cut short with "..."),
// and the lock screen's line says what the state asks. The tour then ends
// with status 1, naming each text that is not, after all the shots.
// (scripts/screenshots runs it for the documentation; CTest, with --check, at
// three screen sizes.)

#include "workstation.h"
#include "core/cafestate.h"
#include "core/logfile.h"
#include "system/machineactions.h"
#include "windows/guidance.h"
#include "windows/look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>

namespace {
class NoMachine : public MachineActions
{
public:
    void runShellCommand(const QByteArray &) override {}
    void openWebLink(const QUrl &) override {}
    void rebootMachine() override {}
    void powerOffMachine() override {}
};

// Runs the event loop until every window shown is on the screen: exposed,
// and framed by the window manager when it is managed (the lock window is
// not); 5 s at the most.
void settle()
{
    const auto onScreen = [] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            const QWindow *handle = window->windowHandle();
            if (!handle || !handle->isExposed())
                return false;
            const bool managed = !(window->windowFlags() & Qt::X11BypassWindowManagerHint);
            if (managed && window->frameGeometry() == window->geometry())
                return false;
        }
        return true;
    };
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        if (onScreen())
            break;
    }
    // What the showing posted (the lock window's first frame, layouts) runs,
    // and is drawn.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

struct Tour
{
    QDir folder;
    QString prefix;
    bool check = false;
    int faults = 0;

    void fault(const char *shot, const QString &what)
    {
        ++faults;
        std::fprintf(stderr, "%s: %s\n", shot, qPrintable(what));
    }

    // Every text shown inside the screen, and room enough for it.
    void checkTexts(const char *shot)
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            for (QWidget *part : window->findChildren<QWidget *>()) {
                QString text;
                if (auto *label = qobject_cast<QLabel *>(part); label && !label->wordWrap())
                    text = label->text();
                else if (auto *button = qobject_cast<QAbstractButton *>(part))
                    text = button->text();
                if (text.trimmed().isEmpty() || !part->isVisible())
                    continue;
                const QString name = window->objectName() + u'/' + part->objectName() + u' ' + text;
                const QRect global(part->mapToGlobal(QPoint(0, 0)), part->size());
                if (!screen.contains(global))
                    fault(shot, name + QStringLiteral(": outside the screen"));
                QRect room = part->contentsRect();
                if (qobject_cast<QAbstractButton *>(part)) {
                    const auto *button = static_cast<QAbstractButton *>(part);
                    room.adjust(button->icon().isNull() ? 2 : button->iconSize().width() + 4, 0, -2, 0);
                }
                const QSize needed = part->fontMetrics().size(Qt::TextSingleLine, text);
                if (needed.width() > room.width() || needed.height() > room.height() + 2)
                    fault(shot, name + QStringLiteral(": cut (needs %1x%2, has %3x%4)")
                                       .arg(needed.width()).arg(needed.height())
                                       .arg(room.width()).arg(room.height()));
                if (text.contains(QChar(0x2026)))
                    fault(shot, name + QStringLiteral(": cut short"));
            }
        }
    }

    void checkGuidance(const char *shot, const LockWindow &lock, Guidance expected)
    {
        const auto *line = lock.findChild<QLabel *>(QStringLiteral("guidance"));
        const auto *start = lock.findChild<QPushButton *>(QStringLiteral("startButton"));
        if (!line || !line->isVisible() || line->text() != guidanceText(expected, start->text()))
            fault(shot, QStringLiteral("the lock screen's line is not \"%1\"")
                            .arg(guidanceText(expected, start->text())));
    }

    void shoot(const char *name)
    {
        settle();
        const QString path = folder.filePath(prefix + QString::fromLatin1(name) + QStringLiteral(".png"));
        QGuiApplication::primaryScreen()->grabWindow(0).save(path);
        std::printf("%s\n", qPrintable(path));
        if (check)
            checkTexts(name);
    }
};
} // namespace

int main(int argc, char *argv[])
{
    Look look = Look::Classic;
    bool check = false;
    const char *output = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--look") && i + 1 < argc && lookFrom(argv[i + 1])) {
            look = *lookFrom(argv[++i]);
        } else if (!std::strcmp(argv[i], "--check")) {
            check = true;
        } else if (argv[i][0] != '-' && !output) {
            output = argv[i];
        } else {
            std::fprintf(stderr, "usage: %s [--look classic|modern|modern-light] [--check] OUTPUT_FOLDER\n", argv[0]);
            return 2;
        }
    }
    if (!output) {
        std::fprintf(stderr, "usage: %s [--look classic|modern|modern-light] [--check] OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    ProgramPath = QByteArray("/nonexistent/orbin"); // built-in settings, no log
    QApplication application(argc, argv);
    installFontSubstitutes();
    Tour tour;
    tour.folder = QDir(QString::fromLocal8Bit(output));
    tour.folder.mkpath(QStringLiteral("."));
    tour.prefix = look == Look::Classic ? QString() : QString::fromLatin1(lookName(look) + '-');
    tour.check = check;

    NoMachine machine;
    Workstation workstation(machine);
    SessionController &controller = workstation.controller;
    LockWindow &lockWindow = workstation.lockWindow;
    lockWindow.setLook(look);
    workstation.sessionWindow.setLook(look);
    workstation.messageBoard.setLook(look);
    lockWindow.showCafeName("Net Corner Café");
    controller.lockWorkstation();
    tour.shoot("locked");
    tour.checkGuidance("locked", lockWindow, Guidance::NoLink);

    // As the server drives it, without a link.
    using Server::Command;
    lockWindow.hideWaitPanel();
    lockWindow.showHostName("pc-07");
    tour.shoot("waiting");
    tour.checkGuidance("waiting", lockWindow, Guidance::AskAtCounter);
    controller.performCommand(Command::Pay, QByteArray());
    tour.shoot("start-offered");
    tour.checkGuidance("start-offered", lockWindow, Guidance::PressStart);

    controller.performCommand(Command::Password, "tour");
    controller.passwordShortcutPressed();
    if (auto *field = lockWindow.findChild<QLineEdit *>(QStringLiteral("passwordEdit")))
        field->setText(QStringLiteral("attendant"));
    tour.shoot("password-panel");
    lockWindow.closePasswordPanel();

    // As the greeter shows it between LOGIN and the customer's desktop.
    lockWindow.setKeptUntilSessionStarts(true);
    lockWindow.hideUnlocked();
    tour.shoot("session-starting");
    tour.checkGuidance("session-starting", lockWindow, Guidance::SessionStarting);
    lockWindow.setKeptUntilSessionStarts(false);
    lockWindow.showLocked();
    lockWindow.showOutOfOrder(true);
    tour.shoot("out-of-order");
    tour.checkGuidance("out-of-order", lockWindow, Guidance::OutOfOrder);
    lockWindow.showOutOfOrder(false);

    controller.performCommand(Command::Time, "2:55");
    controller.performCommand(Command::Price, "2.40 EUR");
    controller.performCommand(Command::Limit, "3:00");
    controller.performCommand(Command::Login, QByteArray());
    tour.shoot("session");

    QTimer::singleShot(0, [&] {
        tour.shoot("logout-confirmation");
        workstation.logoutConfirmation.done(LogoutConfirmation::ResultNo);
    });
    controller.logoutClicked();

    controller.performCommand(Command::Message, "Front desk\r\nYour session ends in 10 minutes.\r\n"
                                                "Ask at the desk if you want more time.");
    tour.shoot("message");
    return tour.faults ? 1 : 0;
}
