#pragma once

#include "core/configuration.h"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QTime>

// The modern look: one style sheet for the session window, the message
// windows and the lock screen's own controls, dark or light, and the colours
// the lock screen paints with. The classic look uses none of it.

struct LookColours
{
    QColor text;      // on the window's own background
    QColor window;    // the session and message windows
    QColor backdrop;  // behind a text over the lock screen's picture
    QColor onBackdrop;
    QColor accent;    // Start, Logout, OK
    QColor warning;   // the last minutes of a limit
};

LookColours lookColours(Look look);
// Empty for the classic look.
QString lookStyleSheet(Look look);
inline bool isModern(Look look) { return look != Look::Classic; }
// Hours and minutes in the PC's own way, without the seconds that some
// locales' short format has.
QString clockText(const QTime &time);

// A plain-text label with a rounded backdrop of its own colour, readable over
// any picture.
class BackdropLabel : public QLabel
{
public:
    explicit BackdropLabel(QWidget *parent);
    void setBackdrop(const QColor &colour);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_backdrop;
};
