#include "windows/messagewindow.h"

#include "core/texthelpers.h"
#include "windows/look.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

MessageWindow::MessageWindow(const QByteArray &text)
    : QWidget(nullptr, StayOnTopWindowFlags)
{
    setObjectName(QStringLiteral("messageWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(360, 240);

    mmessage = new QPlainTextEdit(this); // plain text only: server text is never markup
    mmessage->setObjectName(QStringLiteral("mmessage"));
    mmessage->setReadOnly(true);
    // Nothing is kept to undo: the lines dropped would stay there.
    mmessage->setUndoRedoEnabled(false);
    mmessage->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    mmessage->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mmessage->setMaximumBlockCount(MaxLines);
    mmessage->setGeometry(rect());

    QByteArray head;
    QByteArray body;
    SplitMessageText(text, head, body);
    setWindowTitle(messageFrom() + QString::fromLocal8Bit(head));
    mmessage->setPlainText(QString::fromLocal8Bit(body));
}

QString MessageWindow::messageFrom()
{
    //: Before the sender's name, as the server gives it, in a message window's title and text.
    return tr("Message from: ");
}

void MessageWindow::AppendMessage(const QByteArray &text)
{
    QByteArray head;
    QByteArray body;
    SplitMessageText(text, head, body);
    mmessage->appendPlainText(QLatin1Char('\n') + messageFrom() + QString::fromLocal8Bit(head)
                              + QLatin1Char('\n') + QString::fromLocal8Bit(body));
    dropOldestLines();
    beep();
}

// Whole lines go from the top until the text is within its bound; a single
// line longer than the bound (a server line cannot be) would be cut.
void MessageWindow::dropOldestLines()
{
    QTextDocument *document = mmessage->document();
    constexpr qsizetype MaxCharacters = MaxTextBytes / qsizetype(sizeof(QChar));
    const qsizetype excess = document->characterCount() - MaxCharacters;
    if (excess <= 0)
        return;
    const QTextBlock block = document->findBlock(int(excess));
    int end = block.position();
    if (end < excess)
        end = block.next().isValid() ? block.next().position() : int(excess);
    QTextCursor cursor(document);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void MessageWindow::beep()
{
    if (m_lastBeep.isValid() && m_lastBeep.elapsed() < 1000)
        return;
    m_lastBeep.start();
    QApplication::beep();
    emit beeped();
}

void MessageWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    mmessage->setFocus();
    beep();
}
