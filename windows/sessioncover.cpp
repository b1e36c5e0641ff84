/*
 * Blacks out every screen with one parentless cover per screen between show() and hide(). While
 * shown, a timer reruns cover() every RaiseMilliseconds, fitting each cover to its screen and
 * raising it. Covers are matched to screens by index; covers left over when screens go away are
 * hidden and kept.
 */
#include "windows/sessioncover.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

SessionCover::SessionCover(QObject *parent) : QObject(parent)
{
    m_raise.setInterval(RaiseMilliseconds);
    connect(&m_raise, &QTimer::timeout, this, &SessionCover::cover);
}

SessionCover::~SessionCover()
{
    // The covers have no parent, so they are deleted here.
    qDeleteAll(m_covers);
}

void SessionCover::show()
{
    m_shown = true;
    // Covering at once, before the timer's first tick, leaves no 200 ms gap.
    cover();
    m_raise.start();
}

void SessionCover::hide()
{
    m_shown = false;
    m_raise.stop();
    for (QWidget *widget : std::as_const(m_covers))
        widget->hide();
}

void SessionCover::cover()
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    // New covers are made only when there are more screens than covers, so repeated ticks reuse
    // the same widgets.
    while (m_covers.size() < screens.size()) {
        // Above the desktop's windows and out of the window manager's hands
        // on X11; full screen elsewhere.
        auto *widget = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                | Qt::BypassWindowManagerHint);
        widget->setWindowTitle(QStringLiteral("Orbin"));
        QPalette black = widget->palette();
        black.setColor(QPalette::Window, Qt::black);
        widget->setPalette(black);
        widget->setAutoFillBackground(true);
        m_covers.append(widget);
    }
    for (qsizetype i = 0; i < m_covers.size(); ++i) {
        QWidget *widget = m_covers.at(i);
        // More covers than screens: the surplus is hidden for reuse, not deleted.
        if (i >= screens.size()) {
            widget->hide();
            continue;
        }
        if (widget->geometry() != screens.at(i)->geometry())
            widget->setGeometry(screens.at(i)->geometry());
        if (!widget->isVisible())
            widget->show();
        widget->raise();
    }
}
