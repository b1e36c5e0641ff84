#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class QWidget;

// Black over every screen of the customer's session from the server's logout
// until the session has ended (a second or so, while the logout's command
// line runs): nothing of the desktop shows meanwhile. Raised again every
// RaiseMilliseconds, and made anew for screens plugged in while shown.
class SessionCover : public QObject
{
    Q_OBJECT

public:
    static constexpr int RaiseMilliseconds = 200;

    explicit SessionCover(QObject *parent = nullptr);
    ~SessionCover() override;

    void show();
    void hide();
    bool isShown() const { return m_shown; }

private:
    void cover();

    QList<QWidget *> m_covers;
    QTimer m_raise;
    bool m_shown = false;
};
