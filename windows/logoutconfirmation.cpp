#include "windows/logoutconfirmation.h"

#include "windows/look.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {
QIcon twoStateIcon(const QString &normal, const QString &disabled)
{
    QIcon icon(BuiltInPixmap(normal));
    icon.addPixmap(BuiltInPixmap(disabled), QIcon::Disabled);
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
    if (visible && !bbok)
        build();
    QDialog::setVisible(visible);
}

void LogoutConfirmation::build()
{
    setFont(LegacyFont(11));

    image = new QLabel(this);
    image->setObjectName(QStringLiteral("image"));
    image->setPixmap(BuiltInPixmap(QStringLiteral(":/pictures/question.png")));
    image->setGeometry(16, 16, 34, 34);

    //: Asked before the session ends and the customer pays at the desk.
    label1 = new QLabel(tr("Do you want to logout and pay?"), this);
    label1->setObjectName(QStringLiteral("label1"));
    label1->move(64, 24);
    label1->adjustSize();

    //: Ends the session (73 px button with an icon).
    bbok = new QPushButton(tr("Yes"), this);
    bbok->setObjectName(QStringLiteral("bbok"));
    bbok->setIcon(twoStateIcon(QStringLiteral(":/pictures/tick.png"),
                               QStringLiteral(":/pictures/tick-disabled.png")));
    bbok->setIconSize(QSize(18, 18));
    bbok->setGeometry(48, 64, 73, 25);
    bbok->setDefault(true);
    connect(bbok, &QPushButton::clicked, this, [this] { done(ResultYes); });

    //: Keeps the session going (73 px button with an icon).
    bbcancel = new QPushButton(tr("No"), this);
    bbcancel->setObjectName(QStringLiteral("bbcancel"));
    bbcancel->setIcon(twoStateIcon(QStringLiteral(":/pictures/cross.png"),
                                   QStringLiteral(":/pictures/cross-disabled.png")));
    bbcancel->setIconSize(QSize(18, 18));
    bbcancel->setGeometry(128, 64, 73, 25);
    connect(bbcancel, &QPushButton::clicked, this, [this] { done(ResultNo); });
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
    bbok->setFocus();
    QDialog::showEvent(event);
}

void LogoutConfirmation::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        bbcancel->click();
        return;
    }
    QDialog::keyPressEvent(event);
}
