#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>
#include <QPointer>

#include <vector>

class QScreen;
class QWidget;

// What makes the lock hold beyond the lock window itself: a black cover on
// every other screen, raised with the lock window, following screens as they
// come, go and change size; and the keyboard and pointer grabbed for the lock
// window, asked for on every tick until granted and again as soon as the X
// server reports a grab ended. Nothing here ever takes the lock down: a grab
// that cannot be had leaves the lock up, and is logged once each time the
// workstation locks.
//
// Between ticks it reacts to the X server: any other top-level window mapped,
// raised or moved while the workstation is locked has the covers and the lock
// window put back on top at once (coalesced to one restack per pass of the
// event loop), so a pop-up is covered again in milliseconds, not at the next
// tick.
class LockKeeper : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit LockKeeper(QWidget *lockWindow);
    ~LockKeeper() override;

    // While locked, every raise tick: covers matched to the screens and
    // raised, the lock window fitted to the primary screen, grabs asked for.
    void hold();
    // The workstation unlocks: covers hidden, grabs released.
    void release();

    // Granted by the X server, and not reported ended since (nor the lock
    // window unmapped).
    bool hasKeyboardGrab() const { return m_keyboardGrabbed; }
    bool hasPointerGrab() const { return m_pointerGrabbed; }
    QList<QWidget *> covers() const;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    // hasKeyboardGrab() or hasPointerGrab() changed.
    void grabsChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Covers, the lock window and Orbin's own pop-ups raised, in that order,
    // and the requests sent at once; no reply is waited for.
    void restack();
    bool isOwnTopLevel(unsigned int window) const;
    void matchScreens();
    void takeGrabs();
    void setGrabs(bool keyboard, bool pointer);

    // A black window over one screen other than the primary one, kept for
    // that screen alone.
    struct Cover
    {
        QPointer<QScreen> screen;
        QPointer<QWidget> window;
    };

    QWidget *m_lockWindow;
    std::vector<Cover> m_covers;
    bool m_holding = false;
    bool m_keyboardGrabbed = false;
    bool m_pointerGrabbed = false;
    bool m_grabFailureLogged = false;
    bool m_restackPending = false;
    int m_xinputOpcode = 0;
};
