#include "windows/logoutconfirmation.h"

#include "windows/look.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {
QIcon twoStateIcon(const QString &normal, const QString &disabled)
{
    QIcon icon(builtInPixmap(normal));
    icon.addPixmap(builtInPixmap(disabled), QIcon::Disabled);
    return icon;
}
} // namespace

LogoutConfirmation::LogoutConfirmation()
    : QDialog(nullptr, StayOnTopWindowFlags)
{
    setObjectName(QStringLiteral("logoutConfirmation"));
    //: Title of the question asked before the session ends.
    setWindowTitle(tr("Confirmation"));
    setModal(true);
    setFixedSize(360, 160);
}

void LogoutConfirmation::setVisible(bool visible)
{
    if (visible && !yesButton)
        build();
    QDialog::setVisible(visible);
}

void LogoutConfirmation::build()
{
    setFont(legacyFont(11));

    icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(builtInPixmap(QStringLiteral(":/pictures/question.png")));
    icon->setGeometry(16, 16, 34, 34);

    //: Asked before the session ends and the customer pays at the desk.
    question = new QLabel(tr("Do you want to logout and pay?"), this);
    question->setObjectName(QStringLiteral("question"));
    question->move(64, 24);
    question->adjustSize();

    //: Ends the session (73 px button with an icon).
    yesButton = new QPushButton(tr("Yes"), this);
    yesButton->setObjectName(QStringLiteral("yesButton"));
    yesButton->setIcon(twoStateIcon(QStringLiteral(":/pictures/tick.png"),
                                    QStringLiteral(":/pictures/tick-disabled.png")));
    yesButton->setIconSize(QSize(18, 18));
    yesButton->setGeometry(48, 64, 73, 25);
    yesButton->setDefault(true);
    connect(yesButton, &QPushButton::clicked, this, [this] { done(ResultYes); });

    //: Keeps the session going (73 px button with an icon).
    noButton = new QPushButton(tr("No"), this);
    noButton->setObjectName(QStringLiteral("noButton"));
    noButton->setIcon(twoStateIcon(QStringLiteral(":/pictures/cross.png"),
                                   QStringLiteral(":/pictures/cross-disabled.png")));
    noButton->setIconSize(QSize(18, 18));
    noButton->setGeometry(128, 64, 73, 25);
    connect(noButton, &QPushButton::clicked, this, [this] { done(ResultNo); });
}

void LogoutConfirmation::reject()
{
    // The close box, and the lock ending the question.
    done(ResultCancel);
}

void LogoutConfirmation::showEvent(QShowEvent *event)
{
    if (const QScreen *screen = this->screen()) {
        const QRect desktop = screen->geometry();
        move(desktop.center() - rect().center());
    }
    yesButton->setFocus();
    QDialog::showEvent(event);
}

void LogoutConfirmation::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        noButton->click();
        return;
    }
    QDialog::keyPressEvent(event);
}
