/*
 * Shows server messages in a window that stays on top: the constructor splits the first message
 * into a sender line for the title and a body for the text area, and AppendMessage adds later
 * messages below it, each under its own sender line, with a beep. The window deletes itself when
 * closed, and showing it puts focus on the text and beeps.
 */
#include "windows/f_messagereceive.h"

#include "core/texthelpers.h"
#include "windows/look.h"

#include <QApplication>
#include <QPlainTextEdit>

Tfmessagereceive::Tfmessagereceive(const QByteArray &text)
    : QWidget(nullptr, StayOnTopWindowFlags)
{
    setObjectName(QStringLiteral("fmessagereceive"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(360, 240);

    mmessage = new QPlainTextEdit(this); // plain text only: server text is never markup
    mmessage->setObjectName(QStringLiteral("mmessage"));
    mmessage->setReadOnly(true);
    mmessage->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mmessage->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mmessage->setMaximumBlockCount(MaxLines);
    // rect() is already the fixed 360×240 area here, and the window never resizes, so this is set
    // only once.
    mmessage->setGeometry(rect());

    QByteArray head;
    QByteArray body;
    SplitMessageText(text, head, body);
    setWindowTitle(messageFrom() + QString::fromLocal8Bit(head));
    mmessage->setPlainText(QString::fromLocal8Bit(body));
}

QString Tfmessagereceive::messageFrom()
{
    //: Before the sender's name, as the server gives it, in a message window's title and text.
    return tr("Message from: ");
}

void Tfmessagereceive::AppendMessage(const QByteArray &text)
{
    QByteArray head;
    QByteArray body;
    SplitMessageText(text, head, body);
    // appendPlainText starts a new block already, so the leading newline leaves one blank line
    // between messages.
    mmessage->appendPlainText(QLatin1Char('\n') + messageFrom() + QString::fromLocal8Bit(head)
                              + QLatin1Char('\n') + QString::fromLocal8Bit(body));
    QApplication::beep();
}

void Tfmessagereceive::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    mmessage->setFocus();
    QApplication::beep();
}
