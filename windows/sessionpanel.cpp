/*
 * Builds the modern session face as a vertical stack of labels and a Logout button, styled by
 * lookStyleSheet through object names and role properties. The setters store the server's texts
 * and refresh the labels. showLimitRow combines the stored time and limit into either a computed
 * time left or the raw limit text. The link and the offline sign share the same place: the link
 * shows only while the server is online and the link text is not empty. Clicks on Logout and the
 * link come out as signals.
 */
#include "windows/sessionpanel.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QVBoxLayout>

namespace {
QLabel *addLabel(QWidget *parent, const char *name, const char *role)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText); // server texts are never markup
    // The role property is what the style sheet's QLabel[role="..."] selectors match.
    label->setProperty("role", QByteArray(role));
    return label;
}

void setWarning(QLabel *label, bool warning)
{
    // Returning when nothing changes avoids re-polishing the label on every update.
    if (label->property("warning").toBool() == warning)
        return;
    label->setProperty("warning", warning);
    // A style sheet reads properties when a widget is polished.
    label->style()->unpolish(label);
    label->style()->polish(label);
}
} // namespace

SessionPanel::SessionPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sessionPanel"));
    // Opaque over the classic face beneath it.
    setAttribute(Qt::WA_StyledBackground);
    m_timeCaption = addLabel(this, "modernTimeCaption", "caption");
    // The classic window's captions: the texts the customer knows.
    m_timeCaption->setText(QCoreApplication::translate("SessionWindow", "Time:"));
    m_time = addLabel(this, "modernTime", "big");
    m_time->setText(QStringLiteral("\u2013"));
    m_leftCaption = addLabel(this, "modernLeftCaption", "caption");
    m_left = addLabel(this, "modernLeft", "big");
    m_priceCaption = addLabel(this, "modernPriceCaption", "caption");
    m_priceCaption->setText(QCoreApplication::translate("SessionWindow", "Price:"));
    m_price = addLabel(this, "modernPrice", "value");
    m_price->setText(QStringLiteral("\u2013"));
    m_logout = new QPushButton(QCoreApplication::translate("SessionWindow", "Logout"), this);
    m_logout->setObjectName(QStringLiteral("modernLogoutButton"));
    // NoFocus keeps a click from moving keyboard focus onto the button.
    m_logout->setFocusPolicy(Qt::NoFocus);
    connect(m_logout, &QPushButton::clicked, this, &SessionPanel::logoutClicked);
    m_link = addLabel(this, "modernWebLink", "link");
    m_link->setCursor(Qt::PointingHandCursor);
    // The filter in eventFilter turns a left click on this label into webLinkClicked.
    m_link->installEventFilter(this);
    m_link->hide();
    m_offline = addLabel(this, "modernOfflineSign", "offline");
    m_offline->setText(QCoreApplication::translate("SessionWindow", "Server offline"));
    m_offline->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(2);
    for (QWidget *widget : {static_cast<QWidget *>(m_timeCaption), static_cast<QWidget *>(m_time),
                            static_cast<QWidget *>(m_leftCaption), static_cast<QWidget *>(m_left),
                            static_cast<QWidget *>(m_priceCaption), static_cast<QWidget *>(m_price)})
        layout->addWidget(widget);
    layout->addSpacing(10);
    layout->addWidget(m_logout);
    layout->addWidget(m_link, 0, Qt::AlignHCenter);
    layout->addWidget(m_offline, 0, Qt::AlignHCenter);
    // With no limit text yet, this hides the time-left row until setLimit gives one.
    showLimitRow();
}

std::optional<int> SessionPanel::minutesOf(const QString &text)
{
    // The hours may have up to four digits and the minutes must run from 00 to 59. Any seconds are
    // matched but dropped: "1:30:45" gives 90, "1:75" fails.
    static const QRegularExpression clock(QStringLiteral("^\\s*(\\d{1,4}):([0-5]\\d)(?::([0-5]\\d))?\\s*$"));
    // Plain whole minutes of up to six digits: " 45 " gives 45. Both patterns are short enough
    // that toInt cannot overflow.
    static const QRegularExpression minutes(QStringLiteral("^\\s*(\\d{1,6})\\s*$"));
    if (const QRegularExpressionMatch match = clock.match(text); match.hasMatch())
        return match.captured(1).toInt() * 60 + match.captured(2).toInt();
    if (const QRegularExpressionMatch match = minutes.match(text); match.hasMatch())
        return match.captured(1).toInt();
    return std::nullopt;
}

void SessionPanel::setTime(const QString &text)
{
    // The raw text is kept and the dash is only shown, so minutesOf sees an empty time and gives
    // nothing for it.
    m_timeText = text;
    m_time->setText(text.isEmpty() ? QStringLiteral("\u2013") : text);
    showLimitRow();
}

void SessionPanel::setPrice(const QString &text)
{
    m_price->setText(text.isEmpty() ? QStringLiteral("\u2013") : text);
}

void SessionPanel::setLimit(const QString &text)
{
    m_limitText = text;
    showLimitRow();
}

// With a limit and a time that both read as a duration: the time left, large;
// with a limit that does not: the server's text, as it came; with none: no row.
void SessionPanel::showLimitRow()
{
    const std::optional<int> limit = minutesOf(m_limitText);
    const std::optional<int> used = minutesOf(m_timeText);
    // Whether the row shows depends both on setLimitRowVisible and on having a non-blank limit,
    // whatever its form.
    const bool shown = m_limitRow && !m_limitText.trimmed().isEmpty();
    m_leftCaption->setVisible(shown);
    m_left->setVisible(shown);
    if (!shown)
        return;
    if (limit && used) {
        // A limit of "2:00" with a time of "1:57" leaves 3, shown as "0:03" in the warning colour.
        // A time past the limit is clamped to 0, shown as "0:00".
        const int left = std::max(0, *limit - *used);
        //: Modern session window, above the time left before the session's limit (hours:minutes).
        m_leftCaption->setText(tr("Time left:"));
        // Minutes are padded to two digits: 125 minutes gives "2:05".
        m_left->setText(QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0')));
        m_left->setProperty("role", QByteArray("big"));
        setWarning(m_left, left <= WarningMinutes);
    } else {
        // A limit that is not a duration, for example an amount of money, is shown as the server
        // sent it, never in the warning colour.
        m_leftCaption->setText(QCoreApplication::translate("SessionWindow", "Limit:"));
        m_left->setText(m_limitText);
        m_left->setProperty("role", QByteArray("value"));
        setWarning(m_left, false);
    }
}

void SessionPanel::setTimeRowVisible(bool show)
{
    m_timeCaption->setVisible(show);
    m_time->setVisible(show);
}

void SessionPanel::setPriceRowVisible(bool show)
{
    m_priceCaption->setVisible(show);
    m_price->setVisible(show);
}

void SessionPanel::setLimitRowVisible(bool show)
{
    // Stored rather than applied directly, because showLimitRow would otherwise override the
    // visibility on the next time or limit update.
    m_limitRow = show;
    showLimitRow();
}

void SessionPanel::setLogoutEnabled(bool enabled)
{
    m_logout->setEnabled(enabled);
}

void SessionPanel::setLink(const QString &text)
{
    m_link->setText(text);
    // This uses the same rule as setServerOffline, so the result does not depend on which of the
    // two is called first.
    m_link->setVisible(!text.isEmpty() && !m_offlineNow);
}

void SessionPanel::setServerOffline(bool offline)
{
    m_offlineNow = offline;
    m_offline->setVisible(offline);
    // While offline, the sign takes the link's place; when the server is back, the link returns if
    // it has text.
    m_link->setVisible(!offline && !m_link->text().isEmpty());
}

void SessionPanel::setLogoutIcon(const QIcon &icon)
{
    m_logout->setIcon(icon);
}

bool SessionPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_link && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        emit webLinkClicked(m_link->text());
        // Returning true consumes the release, so the label does not handle it further.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
