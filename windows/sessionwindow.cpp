#include "windows/sessionwindow.h"

#include "core/configuration.h"
#include "windows/logoutconfirmation.h"
#include "windows/look.h"
#include "windows/modernlook.h"
#include "windows/sessionpanel.h"
#include "windows/x11window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace {
// Wider than the rows need: a window manager's title bar puts its own
// buttons and the window's icon beside the title, and at 128 px openbox cuts
// "Orbin" to "O...".
constexpr int DesignWidth = 160;
constexpr int DesignHeight = 128;
constexpr double DesignDotsPerInch = 96.0;
const QString NoValueYet = QStringLiteral("\u2013");
} // namespace

SessionWindow::SessionWindow(LogoutConfirmation &confirmation)
    : QWidget(nullptr, StayOnTopWindowFlags), m_confirmation(confirmation)
{
    setObjectName(QStringLiteral("sessionWindow"));
    setWindowTitle(QStringLiteral("Orbin"));
    setFont(legacyFont(11));

    //: Session window caption, at most 30 px (about five letters): the time used so far;
    //: the server's figure follows.
    m_timeCaption = addCaption("timeCaption", QT_TR_NOOP("Time:"), 2, 2);
    m_timeValue = addValue("timeValue", 34, 2);
    //: Session window caption, at most 30 px: the amount to pay so far; the server's figure follows.
    m_priceCaption = addCaption("priceCaption", QT_TR_NOOP("Price:"), 2, 18);
    m_priceValue = addValue("priceValue", 34, 18);
    //: Session window caption, at most 30 px: the session's time or money limit; the server's
    //: figure follows.
    m_limitCaption = addCaption("limitCaption", QT_TR_NOOP("Limit:"), 2, 34);
    m_limitValue = addValue("limitValue", 34, 34);

    //: Session window button (105 px with a padlock): ends the session and pays, after a question.
    m_logoutButton = new QPushButton(tr("Logout"), this);
    m_logoutButton->setObjectName(QStringLiteral("logoutButton"));
    m_logoutButton->setFocusPolicy(Qt::NoFocus);
    m_logoutButton->setIconSize(QSize(10, 12)); // the padlock comes with the first showing
    m_logoutButton->setGeometry(0, 52, 105, 19);
    connect(m_logoutButton, &QPushButton::clicked, this, &SessionWindow::logoutClicked);

    m_separator = new QFrame(this);
    m_separator->setObjectName(QStringLiteral("separator"));
    m_separator->setFrameShape(QFrame::HLine);
    m_separator->setFrameShadow(QFrame::Sunken);
    m_separator->setGeometry(0, 72, 105, 5);

    m_webLink = addLabel("webLink", 2, 80);
    m_webLink->setText(QString::fromLatin1(DefaultWebLink));
    QFont linkFont = legacyFont(11);
    linkFont.setUnderline(true);
    m_webLink->setFont(linkFont);
    QPalette linkColours = m_webLink->palette();
    linkColours.setColor(QPalette::WindowText, Qt::blue);
    m_webLink->setPalette(linkColours);
    m_webLink->setCursor(Qt::PointingHandCursor);
    m_webLink->installEventFilter(this);

    //: Session window, in red where the web link was (105 px): the link to the café's server is
    //: lost; the session goes on.
    m_offlineSign = addCaption("offlineSign", QT_TR_NOOP("Server offline"), 2, 80);
    QFont signFont = legacyFont(11);
    signFont.setBold(true);
    m_offlineSign->setFont(signFont);
    QPalette signColours = m_offlineSign->palette();
    signColours.setColor(QPalette::WindowText, QColor(0xC0, 0x00, 0x00));
    m_offlineSign->setPalette(signColours);
    m_offlineSign->hide();

    setFixedSize(DesignWidth, DesignHeight);
    scaleWindowToScreen(this);
}

QLabel *SessionWindow::addLabel(const char *name, int left, int top)
{
    auto *label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText); // server texts are never markup
    // Sized to its text when the window is first shown: a label with no size
    // of its own would measure its text as soon as it is shown or hidden,
    // loading the fonts before the lock window is up.
    label->setGeometry(left, top, 0, 0);
    return label;
}

// A value the server sends: a dash until its first one comes.
QLabel *SessionWindow::addValue(const char *name, int left, int top)
{
    QLabel *label = addLabel(name, left, top);
    label->setText(NoValueYet);
    return label;
}

QLabel *SessionWindow::addCaption(const char *name, const char *text, int left, int top)
{
    QLabel *label = addLabel(name, left, top);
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

int SessionWindow::classicHeight() const
{
    return isModern(m_look) ? m_classicSize.height() : height();
}

void SessionWindow::setHeight(int height)
{
    if (isModern(m_look)) {
        m_classicSize.setHeight(qMax(height, 1));
        fitModernPanel();
        return;
    }
    setFixedSize(width(), qMax(height, 1));
}

void SessionWindow::setTime(const QByteArray &text)
{
    m_timeValue->setText(QString::fromLocal8Bit(text));
    fitText(m_timeValue);
    if (m_panel) {
        m_panel->setTime(m_timeValue->text());
        fitModernPanel();
    }
}

void SessionWindow::setPrice(const QByteArray &text)
{
    m_priceValue->setText(QString::fromLocal8Bit(text));
    fitText(m_priceValue);
    if (m_panel) {
        m_panel->setPrice(m_priceValue->text());
        fitModernPanel();
    }
}

void SessionWindow::showLimit(const QByteArray &text)
{
    m_limitCaption->setEnabled(!text.isEmpty());
    m_limitValue->setEnabled(!text.isEmpty());
    m_limitValue->setText(text.isEmpty() ? QStringLiteral("-") : QString::fromLocal8Bit(text));
    fitText(m_limitValue);
    if (m_panel) {
        m_panel->setLimit(QString::fromLocal8Bit(text));
        fitModernPanel();
    }
}

// Hiding a row takes its height off the window and moves the rows below it up,
// from the positions the labels have now; showing it again only shows the
// labels. The outcome therefore depends on the order of the calls.
void SessionWindow::setTimeRowVisible(bool show)
{
    m_timeCaption->setVisible(show);
    m_timeValue->setVisible(show);
    if (show)
        return;
    if (m_panel)
        m_panel->setTimeRowVisible(false);
    setHeight(classicHeight() - (m_priceCaption->y() - m_timeCaption->y()));
    m_limitCaption->move(m_limitCaption->x(), m_priceCaption->y());
    m_limitValue->move(m_limitValue->x(), m_priceValue->y());
    m_priceCaption->move(m_priceCaption->x(), m_timeCaption->y());
    m_priceValue->move(m_priceValue->x(), m_timeCaption->y());
}

void SessionWindow::setPriceRowVisible(bool show)
{
    m_priceCaption->setVisible(show);
    m_priceValue->setVisible(show);
    if (show)
        return;
    if (m_panel)
        m_panel->setPriceRowVisible(false);
    setHeight(classicHeight() - (m_limitCaption->y() - m_priceCaption->y()));
    m_limitCaption->move(m_limitCaption->x(), m_priceCaption->y());
    m_limitValue->move(m_limitValue->x(), m_priceValue->y());
}

void SessionWindow::setLimitRowVisible(bool show)
{
    m_limitCaption->setVisible(show);
    m_limitValue->setVisible(show);
    if (show)
        return;
    if (m_panel)
        m_panel->setLimitRowVisible(false);
    setHeight(classicHeight() - (m_logoutButton->y() - m_limitCaption->y()));
}

void SessionWindow::setLogoutEnabled(bool enabled)
{
    m_logoutButton->setEnabled(enabled);
    if (m_panel)
        m_panel->setLogoutEnabled(enabled);
}

void SessionWindow::setLinkText(const QByteArray &text)
{
    m_linkSetByOwner = true;
    m_webLink->setText(QString::fromLocal8Bit(text));
    fitText(m_webLink);
    if (m_panel) {
        m_panel->setLink(m_webLink->text());
        fitModernPanel();
    }
}

void SessionWindow::setServerOffline(bool offline)
{
    m_offlineSign->setVisible(offline);
    m_webLink->setVisible(!offline);
    if (m_panel) {
        m_panel->setServerOffline(offline);
        fitModernPanel();
    }
}

// The modern look shows its own face over the classic one and takes its
// size; the classic look hides it and takes the classic size back. The
// classic components keep their state (rows, texts) meanwhile.
void SessionWindow::setLook(Look look)
{
    if (look == m_look)
        return;
    const bool wasModern = isModern(m_look);
    m_look = look;
    setStyleSheet(lookStyleSheet(look));
    if (!isModern(look)) {
        if (m_panel)
            m_panel->hide();
        if (wasModern) {
            setFixedSize(m_classicSize);
            if (isVisible())
                placeInCorner();
        }
        return;
    }
    if (!m_panel) {
        m_panel = new SessionPanel(this);
        m_panel->setTime(m_timeValue->text());
        m_panel->setPrice(m_priceValue->text());
        m_panel->setLimit(m_limitValue->isEnabled() ? m_limitValue->text() : QString());
        m_panel->setTimeRowVisible(m_timeCaption->isVisibleTo(this));
        m_panel->setPriceRowVisible(m_priceCaption->isVisibleTo(this));
        m_panel->setLimitRowVisible(m_limitCaption->isVisibleTo(this));
        m_panel->setLogoutEnabled(m_logoutButton->isEnabled());
        m_panel->setLink(m_linkSetByOwner ? m_webLink->text() : QString());
        m_panel->setServerOffline(m_offlineSign->isVisibleTo(this));
        if (m_textsFitted)
            m_panel->setLogoutIcon(m_logoutButton->icon());
        connect(m_panel, &SessionPanel::logoutClicked, this, &SessionWindow::logoutClicked);
        connect(m_panel, &SessionPanel::webLinkClicked, this, &SessionWindow::webLinkClicked);
    }
    if (!wasModern)
        m_classicSize = size();
    m_panel->show();
    m_panel->raise();
    fitModernPanel();
}

void SessionWindow::fitModernPanel()
{
    if (!m_panel || !isModern(m_look))
        return;
    m_panel->adjustSize();
    const QSize size = m_panel->sizeHint().expandedTo(QSize(260, 0));
    m_panel->setGeometry(QRect(QPoint(0, 0), size));
    if (this->size() != size) {
        setFixedSize(size);
        if (isVisible())
            placeInCorner();
    }
}

void SessionWindow::showSession()
{
    show();
}

void SessionWindow::hideSession()
{
    if (m_confirmation.isVisible())
        m_confirmation.done(LogoutConfirmation::ResultCancel);
    if (isVisible())
        hide();
}

bool SessionWindow::confirmLogout()
{
    if (m_confirmation.isVisible())
        return false;
    return m_confirmation.exec() == LogoutConfirmation::ResultYes;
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
        for (QLabel *label : {m_timeCaption, m_timeValue, m_priceCaption, m_priceValue, m_limitCaption, m_limitValue, m_webLink, m_offlineSign})
            label->adjustSize();
        // Decoding it earlier would load Qt's image-format plugins before
        // the lock window is up.
        m_logoutButton->setIcon(QIcon(builtInPixmap(QStringLiteral(":/pictures/padlock.png"))));
        if (m_panel)
            m_panel->setLogoutIcon(m_logoutButton->icon());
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
    if (watched == m_webLink && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        emit webLinkClicked(m_webLink->text());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
