#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

// The session window's modern face: the time used in large figures and, when
// the server sends a limit, the time left, which turns to the warning colour
// in its last minutes; the price; a clear Logout; the web link when the owner
// set one. It shows the server's texts as they come, and works out the time
// left only when both time and limit read as hours and minutes.
class SessionPanel : public QWidget
{
    Q_OBJECT

public:
    // The time left is shown in the warning colour from this many minutes on.
    static constexpr int WarningMinutes = 5;

    explicit SessionPanel(QWidget *parent);

    void setTime(const QString &text);
    void setPrice(const QString &text);
    void setLimit(const QString &text);
    void setTimeRowVisible(bool show);
    void setPriceRowVisible(bool show);
    void setLimitRowVisible(bool show);
    void setLogoutEnabled(bool enabled);
    // Empty: no link.
    void setLink(const QString &text);
    void setServerOffline(bool offline);
    void setLogoutIcon(const QIcon &icon);

    // "H:MM", "H:MM:SS" or whole minutes, as minutes; nothing otherwise.
    static std::optional<int> minutesOf(const QString &text);

signals:
    void logoutClicked();
    void webLinkClicked(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showLimitRow();

    QLabel *m_timeCaption;
    QLabel *m_time;
    QLabel *m_leftCaption;
    QLabel *m_left;
    QLabel *m_priceCaption;
    QLabel *m_price;
    QPushButton *m_logout;
    QLabel *m_link;
    QLabel *m_offline;
    QString m_timeText;
    QString m_limitText;
    bool m_limitRow = true;
    bool m_offlineNow = false;
};
