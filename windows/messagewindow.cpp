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

    textArea = new QPlainTextEdit(this); // plain text only: server text is never markup
    textArea->setObjectName(QStringLiteral("textArea"));
    textArea->setReadOnly(true);
    // Nothing is kept to undo: the lines dropped would stay there.
    textArea->setUndoRedoEnabled(false);
    textArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    textArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textArea->setMaximumBlockCount(MaxLines);
    textArea->setGeometry(rect());

    QByteArray head;
    QByteArray body;
    splitMessageText(text, head, body);
    setWindowTitle(messageFrom() + QString::fromLocal8Bit(head));
    textArea->setPlainText(QString::fromLocal8Bit(body));
}

QString MessageWindow::messageFrom()
{
    //: Before the sender's name, as the server gives it, in a message window's title and text.
    return tr("Message from: ");
}

void MessageWindow::appendMessage(const QByteArray &text)
{
    QByteArray head;
    QByteArray body;
    splitMessageText(text, head, body);
    textArea->appendPlainText(QLatin1Char('\n') + messageFrom() + QString::fromLocal8Bit(head)
                              + QLatin1Char('\n') + QString::fromLocal8Bit(body));
    dropOldestLines();
    beep();
}

// Whole lines go from the top until the text is within its bound; a single
// line longer than the bound (a server line cannot be) would be cut.
void MessageWindow::dropOldestLines()
{
    QTextDocument *document = textArea->document();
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
    textArea->setFocus();
    beep();
}
