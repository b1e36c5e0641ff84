#pragma once

#include "control/screens.h"

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class LogoutConfirmation;
class SessionPanel;

// The session window: a small stay-on-top window in the lower right corner
// that shows the server's time, price and limit texts while a session is open.
// It asks the logout question, and reports the logout button and the web link.
class SessionWindow : public QWidget, public SessionScreen
{
    Q_OBJECT

public:
    explicit SessionWindow(LogoutConfirmation &confirmation);

    void showSession() override;
    void hideSession() override;
    void setTime(const QByteArray &text) override;
    void setPrice(const QByteArray &text) override;
    void showLimit(const QByteArray &text) override;
    void setServerOffline(bool offline) override;
    bool confirmLogout() override;
    void setTimeRowVisible(bool show) override;
    void setPriceRowVisible(bool show) override;
    void setLimitRowVisible(bool show) override;
    void setLogoutEnabled(bool enabled) override;
    void setLinkText(const QByteArray &text) override;
    void setLook(Look look) override;

    // Width and height scaled from the 96 dpi design to `dotsPerInch`.
    static int scaledLength(int length, double dotsPerInch);
    static void scaleWindowToScreen(QWidget *window);

signals:
    void logoutClicked();
    // The link's text as shown.
    void webLinkClicked(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLabel *addLabel(const char *name, int left, int top);
    QLabel *addValue(const char *name, int left, int top);
    QLabel *addCaption(const char *name, const char *text, int left, int top);
    void fitText(QLabel *label);
    void setHeight(int height);
    int classicHeight() const;
    void placeInCorner();
    void windowMapped();

    QLabel *m_timeCaption;
    QLabel *m_timeValue;
    QLabel *m_priceCaption;
    QLabel *m_priceValue;
    QLabel *m_limitCaption;
    QLabel *m_limitValue;
    QPushButton *m_logoutButton;
    QFrame *m_separator;
    QLabel *m_webLink;
    QLabel *m_offlineSign;
    void fitModernPanel();

    // The modern look's face, made when that look is first chosen.
    SessionPanel *m_panel = nullptr;
    Look m_look = Look::Classic;
    bool m_linkSetByOwner = false;
    QSize m_classicSize;
    LogoutConfirmation &m_confirmation;
    bool m_justShown = false;
    bool m_textsFitted = false;
};
