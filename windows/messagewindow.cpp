#include "windows/messagewindow.h"

#include "core/texthelpers.h"
#include "windows/look.h"
#include "windows/modernlook.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>
#include <QTextBlock>
#include <QTextCursor>

MessageWindow::MessageWindow(const QByteArray &text, Look look)
    : QWidget(nullptr, StayOnTopWindowFlags)
{
    setObjectName(QStringLiteral("messageWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(isModern(look) ? QSize(420, 300) : QSize(360, 240));

    m_textArea = new QPlainTextEdit(this); // plain text only: server text is never markup
    m_textArea->setObjectName(QStringLiteral("textArea"));
    m_textArea->setReadOnly(true);
    // Nothing is kept to undo: the lines dropped would stay there.
    m_textArea->setUndoRedoEnabled(false);
    m_textArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_textArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textArea->setMaximumBlockCount(MaxLines);
    m_textArea->setGeometry(rect());
    if (isModern(look)) {
        // When it came, the text, and OK to close it.
        setStyleSheet(lookStyleSheet(look));
        auto *received = new QLabel(this);
        received->setObjectName(QStringLiteral("receivedAt"));
        received->setProperty("role", QByteArray("caption"));
        //: Modern message window, above the text; %1 is the time the message came (hours and minutes).
        received->setText(tr("Received at %1").arg(clockText(QTime::currentTime())));
        //: Modern message window: closes it.
        auto *ok = new QPushButton(tr("OK"), this);
        ok->setObjectName(QStringLiteral("okButton"));
        connect(ok, &QPushButton::clicked, this, &QWidget::close);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 10, 14, 14);
        layout->addWidget(received);
        layout->addWidget(m_textArea, 1);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(ok);
        layout->addLayout(buttons);
    }

    QByteArray head;
    QByteArray body;
    splitMessageText(text, head, body);
    setWindowTitle(messageFrom() + QString::fromLocal8Bit(head));
    m_textArea->setPlainText(QString::fromLocal8Bit(body));
}

QString MessageWindow::text() const
{
    return m_textArea->toPlainText();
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
    m_textArea->appendPlainText(QLatin1Char('\n') + messageFrom() + QString::fromLocal8Bit(head)
                              + QLatin1Char('\n') + QString::fromLocal8Bit(body));
    dropOldestLines();
    beep();
}

// Whole lines go from the top until the text is within its bound; a single
// line longer than the bound (a server line cannot be) would be cut.
void MessageWindow::dropOldestLines()
{
    QTextDocument *document = m_textArea->document();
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
    m_textArea->setFocus();
    beep();
}

MessageBoard::~MessageBoard()
{
    qDeleteAll(windows());
}

QList<MessageWindow *> MessageBoard::windows() const
{
    QList<MessageWindow *> open;
    for (const auto &window : m_windows) {
        if (window)
            open.append(window);
    }
    return open;
}

int MessageBoard::openCount() const
{
    return int(windows().size());
}

void MessageBoard::openMessage(const QByteArray &text)
{
    m_windows.removeAll(nullptr); // closed ones
    auto *window = new MessageWindow(text, m_look);
    // Placed here, not left to the window manager: Xfce's put the frame of
    // a window that named no place above the screen's top edge, its title
    // and close box out of sight. Centred, each further open window a step
    // lower right so that none hides another.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int step = CascadeStep * int(m_windows.size() % CascadeSteps);
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2) + QPoint(step, step));
    m_windows.append(window);
    window->show();
}

void MessageBoard::addToNewest(const QByteArray &text)
{
    const QList<MessageWindow *> open = windows();
    if (open.isEmpty())
        openMessage(text);
    else
        open.last()->appendMessage(text);
}

void MessageBoard::closeAll()
{
    const QList<MessageWindow *> open = windows();
    // A closed window is freed only when the event loop next runs: out of the
    // list at once, so a message that follows in the same read opens a window
    // of its own instead of going into one that is about to go.
    m_windows.clear();
    for (auto it = open.crbegin(); it != open.crend(); ++it)
        (*it)->close(); // frees itself
}
