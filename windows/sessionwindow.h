#pragma once

#include <QWidget>

class MachineActions;
class QFrame;
class QLabel;
class QPushButton;
class ServerSender;
class LogoutConfirmation;

// The session window: a small stay-on-top window in the lower right corner
// that shows the server's time, price and limit texts while a session is open.
class SessionWindow : public QWidget
{
    Q_OBJECT

public:
    SessionWindow(ServerSender &sender, LogoutConfirmation &confirmation, MachineActions &machine);

    void setTime(const QByteArray &text);
    void setPrice(const QByteArray &text);
    void showLimit(const QByteArray &text);
    void setTimeRowVisible(bool show);
    void setPriceRowVisible(bool show);
    void setLimitRowVisible(bool show);
    void setLogoutEnabled(bool enabled);
    void setLinkText(const QByteArray &text);
    // While the link to the server is down: a sign in the link's place.
    void setServerOffline(bool offline);

    // Width and height scaled from the 96 dpi design to `dotsPerInch`.
    static int scaledLength(int length, double dotsPerInch);
    static void scaleWindowToScreen(QWidget *window);

    QLabel *timeCaption;
    QLabel *timeValue;
    QLabel *priceCaption;
    QLabel *priceValue;
    QLabel *limitCaption;
    QLabel *limitValue;
    QPushButton *logoutButton;
    QFrame *separator;
    QLabel *webLink;
    QLabel *offlineSign;

public slots:
    void logoutClicked();
    void webLinkClicked();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLabel *addLabel(const char *text, int left, int top);
    QLabel *addValue(const char *name, int left, int top);
    QLabel *addCaption(const char *text, int left, int top);
    void fitText(QLabel *label);
    void setHeight(int height);
    void placeInCorner();
    void windowMapped();

    ServerSender &m_sender;
    LogoutConfirmation &m_confirmation;
    MachineActions &m_machine;
    bool m_justShown = false;
    bool m_textsFitted = false;
};
