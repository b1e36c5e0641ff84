// Puts Orbin's windows through their states on the current X display and saves
// a screenshot of the whole screen for each: locked, password panel with the
// Start button offered, session window, logout confirmation, message window.
// Usage: screenshot_tour OUTPUT_FOLDER (scripts/screenshots runs it).

#include "app/workstation.h"
#include "core/cafestate.h"
#include "core/logfile.h"
#include "system/machineactions.h"
#include "windows/look.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {
// Machine actions that do nothing, so the tour's commands can ask for shell commands, links,
// reboots or power-off without effect.
class NoMachine : public MachineActions
{
public:
    void runShellCommand(const QByteArray &) override {}
    void openWebLink(const QUrl &) override {}
    void rebootMachine() override {}
    void powerOffMachine() override {}
};

// Runs the event loop for the given time so windows can appear and paint before the screen is
// grabbed.
void settle(int milliseconds = 700)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void shoot(const QDir &folder, const char *name)
{
    settle();
    const QString path = folder.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    // grabWindow(0) takes the whole primary screen, the windows of any program included.
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s\n", qPrintable(path));
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    ProgramPath = QByteArray("/nonexistent/orbin"); // built-in settings, no log
    QApplication application(argc, argv);
    installFontSubstitutes();
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    folder.mkpath(QStringLiteral("."));

    NoMachine machine;
    Workstation workstation(machine);
    SessionController &controller = workstation.controller;
    LockWindow &lockWindow = workstation.lockWindow;
    // Each step builds on the state the previous one left, so the shots must be taken in this
    // order.
    controller.lockWorkstation();
    shoot(folder, "locked");

    // As the server drives it, without a link.
    using Server::Command;
    lockWindow.hideWaitPanel();
    lockWindow.showHostName("pc-07");
    controller.performCommand(Command::Pay, QByteArray());

    controller.performCommand(Command::Password, "tour");
    controller.passwordShortcutPressed();
    // The field exists only once passwordShortcutPressed has made the panel; the text fills it for
    // the shot.
    if (auto *field = lockWindow.findChild<QLineEdit *>(QStringLiteral("passwordEdit")))
        field->setText(QStringLiteral("attendant"));
    shoot(folder, "password-panel");

    controller.performCommand(Command::Time, "01:25");
    controller.performCommand(Command::Price, "2.40 EUR");
    controller.performCommand(Command::Limit, "3:00");
    controller.performCommand(Command::Login, QByteArray());
    shoot(folder, "session");

    // Queued before logoutClicked, so the shot and the answer ResultNo run from the event loop
    // while the confirmation is up.
    QTimer::singleShot(0, [&] {
        shoot(folder, "logout-confirmation");
        workstation.logoutConfirmation.done(LogoutConfirmation::ResultNo);
    });
    controller.logoutClicked();

    controller.performCommand(Command::Message, "Front desk\r\nYour session ends in 10 minutes.\r\n"
                                                "Ask at the desk if you want more time.");
    shoot(folder, "message");
    return 0;
}
