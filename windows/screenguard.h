#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QScreen;
class QWidget;

// What makes the lock hold beyond the lock window itself: a black cover on
// every other screen, raised with the lock window, following screens as they
// come, go and change size; and the keyboard and pointer grabbed for the lock
// window, asked for again on every tick whatever was granted before, since a
// grab can end without Orbin hearing of it. Nothing here ever takes the lock
// down: a grab that cannot be had leaves the lock up, and is logged once each
// time the workstation locks.
class ScreenGuard : public QObject
{
    Q_OBJECT

public:
    explicit ScreenGuard(QWidget *lockWindow);
    ~ScreenGuard() override;

    // While locked, every raise tick: covers matched to the screens and
    // raised, the lock window fitted to the primary screen, grabs asked for.
    void hold();
    // The workstation unlocks: covers hidden, grabs released.
    void release();

    // The X server's answer to the latest grab request, not a belief kept
    // from an earlier one.
    bool hasKeyboardGrab() const { return m_keyboardGrabbed; }
    bool hasPointerGrab() const { return m_pointerGrabbed; }
    QList<QWidget *> covers() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void matchScreens();
    void takeGrabs();

    QWidget *m_lockWindow;
    QList<QPointer<QWidget>> m_covers;
    bool m_holding = false;
    bool m_keyboardGrabbed = false;
    bool m_pointerGrabbed = false;
    bool m_grabFailureLogged = false;
};
