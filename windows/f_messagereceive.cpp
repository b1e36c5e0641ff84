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
    mmessage->setGeometry(rect());

    QByteArray head;
    QByteArray body;
    SplitMessageText(text, head, body);
    setWindowTitle(QStringLiteral("Message from: ") + QString::fromLocal8Bit(head));
    mmessage->setPlainText(QString::fromLocal8Bit(body));
}

void Tfmessagereceive::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    mmessage->setFocus();
    QApplication::beep();
}
