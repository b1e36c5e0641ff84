/*
 * Asks a modal yes/no question before the session ends and reports the answer as a done() result
 * code. The constructor only sets the title, modality and fixed size; setVisible builds the
 * widgets on the first show. showEvent then centres the dialog on its screen and focuses Yes.
 * Escape clicks No, while reject gives ResultCancel.
 */
#include "windows/logoutconfirmation.h"

#include "windows/look.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {
QIcon twoStateIcon(const QString &normal, const QString &disabled)
{
    // The disabled pixmap is what the button draws while it is disabled, in place of a greyed copy
    // of the normal one.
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
    // Builds only once: m_yesButton stays set afterwards, so later shows reuse the widgets, and
    // hiding never builds them.
    if (visible && !m_yesButton)
        build();
    QDialog::setVisible(visible);
}

void LogoutConfirmation::build()
{
    setFont(legacyFont(11));

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("icon"));
    m_icon->setPixmap(builtInPixmap(QStringLiteral(":/pictures/question.png")));
    m_icon->setGeometry(16, 16, 34, 34);

    //: Asked before the session ends and the customer pays at the desk.
    m_question = new QLabel(tr("Do you want to logout and pay?"), this);
    m_question->setObjectName(QStringLiteral("question"));
    m_question->move(64, 24);
    m_question->adjustSize();

    //: Ends the session (73 px button with an icon).
    m_yesButton = new QPushButton(tr("Yes"), this);
    m_yesButton->setObjectName(QStringLiteral("yesButton"));
    m_yesButton->setIcon(twoStateIcon(QStringLiteral(":/pictures/tick.png"),
                                    QStringLiteral(":/pictures/tick-disabled.png")));
    m_yesButton->setIconSize(QSize(18, 18));
    m_yesButton->setGeometry(48, 64, 73, 25);
    // As the default button, Enter answers Yes.
    m_yesButton->setDefault(true);
    connect(m_yesButton, &QPushButton::clicked, this, [this] { done(ResultYes); });

    //: Keeps the session going (73 px button with an icon).
    m_noButton = new QPushButton(tr("No"), this);
    m_noButton->setObjectName(QStringLiteral("noButton"));
    m_noButton->setIcon(twoStateIcon(QStringLiteral(":/pictures/cross.png"),
                                   QStringLiteral(":/pictures/cross-disabled.png")));
    m_noButton->setIconSize(QSize(18, 18));
    m_noButton->setGeometry(128, 64, 73, 25);
    connect(m_noButton, &QPushButton::clicked, this, [this] { done(ResultNo); });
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
        // Puts the dialog's centre on the screen's centre; on a 1920x1080 screen at the origin,
        // (959,539) minus (179,79) moves it to (780,460).
        move(desktop.center() - rect().center());
    }
    // m_yesButton exists here because setVisible(true) builds it before the show event comes.
    m_yesButton->setFocus();
    QDialog::showEvent(event);
}

void LogoutConfirmation::keyPressEvent(QKeyEvent *event)
{
    // Only a plain Escape means No; with modifiers it goes to QDialog, whose Escape handling calls
    // reject and gives ResultCancel.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        m_noButton->click();
        return;
    }
    QDialog::keyPressEvent(event);
}
