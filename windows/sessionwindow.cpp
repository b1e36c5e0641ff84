#include "windows/sessionwindow.h"

#include "link/serverlink.h"
#include "system/machineactions.h"
#include "windows/logoutconfirmation.h"
#include "windows/look.h"
#include "windows/x11window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWindow>

namespace {
// Wider than the rows need: a window manager's title bar puts its own
// buttons and the window's icon beside the title, and at 128 px openbox cuts
// "Orbin" to "O...".
constexpr int DesignWidth = 160;
constexpr int DesignHeight = 128;
constexpr double DesignDotsPerInch = 96.0;
constexpr char DefaultLink[] = "www.orbin.app";
const QString NoValueYet = QStringLiteral("\u2013");
} // namespace

SessionWindow::SessionWindow(ServerSender &sender, LogoutConfirmation &confirmation, MachineActions &machine)
    : QWidget(nullptr, StayOnTopWindowFlags),
      m_sender(sender), m_confirmation(confirmation), m_machine(machine)
{
    setObjectName(QStringLiteral("sessionWindow"));
    setWindowTitle(QStringLiteral("Orbin"));
    setFont(legacyFont(11));

    //: Session window caption, at most 30 px (about five letters): the time used so far;
    //: the server's figure follows.
    timeCaption = addCaption(QT_TR_NOOP("Time:"), 2, 2);
    timeValue = addValue("timeValue", 34, 2);
    //: Session window caption, at most 30 px: the amount to pay so far; the server's figure follows.
    priceCaption = addCaption(QT_TR_NOOP("Price:"), 2, 18);
    priceValue = addValue("priceValue", 34, 18);
    //: Session window caption, at most 30 px: the session's time or money limit; the server's
    //: figure follows.
    limitCaption = addCaption(QT_TR_NOOP("Limit:"), 2, 34);
    limitValue = addValue("limitValue", 34, 34);

    //: Session window button (105 px with a padlock): ends the session and pays, after a question.
    logoutButton = new QPushButton(tr("Logout"), this);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setFocusPolicy(Qt::NoFocus);
    logoutButton->setIcon(QIcon(builtInPixmap(QStringLiteral(":/pictures/padlock.png"))));
    logoutButton->setIconSize(QSize(10, 12));
    logoutButton->setGeometry(0, 52, 105, 19);
    connect(logoutButton, &QPushButton::clicked, this, &SessionWindow::logoutClicked);

    separator = new QFrame(this);
    separator->setObjectName(QStringLiteral("separator"));
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setGeometry(0, 72, 105, 5);

    webLink = addLabel(DefaultLink, 2, 80);
    webLink->setObjectName(QStringLiteral("webLink"));
    QFont linkFont = legacyFont(11);
    linkFont.setUnderline(true);
    webLink->setFont(linkFont);
    QPalette linkColours = webLink->palette();
    linkColours.setColor(QPalette::WindowText, Qt::blue);
    webLink->setPalette(linkColours);
    webLink->setCursor(Qt::PointingHandCursor);
    webLink->installEventFilter(this);

    //: Session window, in red where the web link was (105 px): the link to the café's server is
    //: lost; the session goes on.
    offlineSign = addCaption(QT_TR_NOOP("Server offline"), 2, 80);
    offlineSign->setObjectName(QStringLiteral("offlineSign"));
    QFont signFont = legacyFont(11);
    signFont.setBold(true);
    offlineSign->setFont(signFont);
    QPalette signColours = offlineSign->palette();
    signColours.setColor(QPalette::WindowText, QColor(0xC0, 0x00, 0x00));
    offlineSign->setPalette(signColours);
    offlineSign->hide();

    setFixedSize(DesignWidth, DesignHeight);
    scaleWindowToScreen(this);
}

QLabel *SessionWindow::addLabel(const char *text, int left, int top)
{
    auto *label = new QLabel(QString::fromLatin1(text), this);
    label->setObjectName(QString::fromLatin1(text));
    label->setTextFormat(Qt::PlainText); // server texts are never markup
    label->move(left, top);
    return label;
}

// A value the server sends: a dash until its first one comes.
QLabel *SessionWindow::addValue(const char *name, int left, int top)
{
    QLabel *label = addLabel(name, left, top);
    label->setText(NoValueYet);
    return label;
}

// A caption keeps its English text as its name.
QLabel *SessionWindow::addCaption(const char *text, int left, int top)
{
    QLabel *label = addLabel(text, left, top);
    label->setText(tr(text));
    return label;
}

int SessionWindow::scaledLength(int length, double dotsPerInch)
{
    return static_cast<int>(dotsPerInch * length / DesignDotsPerInch) + 1;
}

void SessionWindow::scaleWindowToScreen(QWidget *window)
{
    const QScreen *screen = window->screen();
    const double dotsPerInch = screen ? screen->logicalDotsPerInchY() : DesignDotsPerInch;
    window->setFixedSize(scaledLength(window->width(), dotsPerInch),
                         scaledLength(window->height(), dotsPerInch));
}

// A label is as large as its text. The texts are measured when the window is
// first shown, not before: the first measuring loads the fonts, which the
// lock window's start does better without. Where the rows go does not depend
// on their sizes.
void SessionWindow::fitText(QLabel *label)
{
    if (m_textsFitted)
        label->adjustSize();
}

void SessionWindow::setHeight(int height)
{
    setFixedSize(width(), qMax(height, 1));
}

void SessionWindow::setTime(const QByteArray &text)
{
    timeValue->setText(QString::fromLocal8Bit(text));
    fitText(timeValue);
}

void SessionWindow::setPrice(const QByteArray &text)
{
    priceValue->setText(QString::fromLocal8Bit(text));
    fitText(priceValue);
}

void SessionWindow::showLimit(const QByteArray &text)
{
    limitCaption->setEnabled(!text.isEmpty());
    limitValue->setEnabled(!text.isEmpty());
    limitValue->setText(text.isEmpty() ? QStringLiteral("-") : QString::fromLocal8Bit(text));
    fitText(limitValue);
}

// Hiding a row takes its height off the window and moves the rows below it up,
// from the positions the labels have now; showing it again only shows the
// labels. The outcome therefore depends on the order of the calls.
void SessionWindow::setTimeRowVisible(bool show)
{
    timeCaption->setVisible(show);
    timeValue->setVisible(show);
    if (show)
        return;
    setHeight(height() - (priceCaption->y() - timeCaption->y()));
    limitCaption->move(limitCaption->x(), priceCaption->y());
    limitValue->move(limitValue->x(), priceValue->y());
    priceCaption->move(priceCaption->x(), timeCaption->y());
    priceValue->move(priceValue->x(), timeCaption->y());
}

void SessionWindow::setPriceRowVisible(bool show)
{
    priceCaption->setVisible(show);
    priceValue->setVisible(show);
    if (show)
        return;
    setHeight(height() - (limitCaption->y() - priceCaption->y()));
    limitCaption->move(limitCaption->x(), priceCaption->y());
    limitValue->move(limitValue->x(), priceValue->y());
}

void SessionWindow::setLimitRowVisible(bool show)
{
    limitCaption->setVisible(show);
    limitValue->setVisible(show);
    if (show)
        return;
    setHeight(height() - (logoutButton->y() - limitCaption->y()));
}

void SessionWindow::setLogoutEnabled(bool enabled)
{
    logoutButton->setEnabled(enabled);
}

void SessionWindow::setLinkText(const QByteArray &text)
{
    webLink->setText(QString::fromLocal8Bit(text));
    fitText(webLink);
}

void SessionWindow::setServerOffline(bool offline)
{
    offlineSign->setVisible(offline);
    webLink->setVisible(!offline);
}

void SessionWindow::logoutClicked()
{
    if (m_confirmation.isVisible())
        return;
    if (m_confirmation.exec() == LogoutConfirmation::ResultYes)
        m_sender.sendToServer("LOGOUT", QByteArray());
}

void SessionWindow::webLinkClicked()
{
    // The customer's browser gets the address as one argument, never a shell
    // line; a text that is no web address with a host opens nothing.
    const QUrl url(QStringLiteral("http://") + webLink->text(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return;
    m_machine.openWebLink(url);
}

// Back to the lower right corner at every showing, wherever it was dragged:
// the whole window, frame included, 8 pixels from the right edge and 32 from
// the bottom (room for a panel).
void SessionWindow::placeInCorner()
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    const QRect desktop = screen->geometry();
    // The frame as the window manager has it now (none before the first map),
    // with the client area placed inside it.
    const QMargins frame = windowFrameExtents(this);
    const QPoint outer(desktop.x() + desktop.width() - width() - frame.left() - frame.right() - 8,
                       desktop.y() + desktop.height() - height() - frame.top() - frame.bottom() - 32);
    // geometry() is the client area, without the frame.
    setGeometry(QRect(outer + QPoint(frame.left(), frame.top()), size()));
}

void SessionWindow::showEvent(QShowEvent *event)
{
    if (!m_textsFitted) {
        m_textsFitted = true;
        for (QLabel *label : {timeCaption, timeValue, priceCaption, priceValue, limitCaption, limitValue, webLink, offlineSign})
            label->adjustSize();
    }
    placeInCorner();
    m_justShown = true;
    if (QWindow *window = windowHandle())
        window->installEventFilter(this);
    QWidget::showEvent(event);
}

// Once the window is on the screen, the window manager's frame is known: place
// it again, frame included. A window shown again quickly after being hidden
// can lose its stay-on-top state to the window manager, so ask for it again.
void SessionWindow::windowMapped()
{
    m_justShown = false;
    windowHandle()->removeEventFilter(this);
    if (!windowFrameExtents(this).isNull())
        placeInCorner();
    requestStayOnTop(this);
}

void SessionWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

bool SessionWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (m_justShown && watched == windowHandle() && event->type() == QEvent::Expose
        && windowHandle()->isExposed())
        windowMapped();
    if (watched == webLink && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        webLinkClicked();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
