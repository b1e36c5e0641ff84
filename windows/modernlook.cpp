/*
 * Supplies the modern look: its colours, its style sheet, a clock string without seconds, and a
 * label that paints a rounded backdrop behind its text. lookColours gives the base colours, and
 * lookStyleSheet builds on them, adding a field, border and muted colour for the light or dark
 * variant. Widgets pick up the sheet's rules through their object names and their role and warning
 * properties.
 */
#include "windows/modernlook.h"

#include <QLocale>
#include <QPainter>
#include <QRegularExpression>

QString clockText(const QTime &time)
{
    // A short format such as "HH:mm:ss" loses ":ss" and becomes "HH:mm"; a format without seconds
    // passes through unchanged.
    QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
    return QLocale::system().toString(time, format);
}

LookColours lookColours(Look look)
{
    // Only ModernLight gets the first set; every other look gets the second. Both fill LookColours
    // in field order: text, window, backdrop, onBackdrop, accent, warning.
    if (look == Look::ModernLight)
        return {QColor(0x1b, 0x22, 0x30), QColor(0xf4, 0xf6, 0xfa), QColor(255, 255, 255, 215),
                QColor(0x1b, 0x22, 0x30), QColor(0x1f, 0x5f, 0xd6), QColor(0xc2, 0x41, 0x0c)};
    // Dark, and the classic look's texts over the picture.
    return {QColor(0xe8, 0xed, 0xf5), QColor(0x1a, 0x20, 0x2c), QColor(0, 0, 0, 150),
            QColor(0xff, 0xff, 0xff), QColor(0x2f, 0x6f, 0xed), QColor(0xf5, 0x9e, 0x0b)};
}

QString lookStyleSheet(Look look)
{
    // An empty sheet makes the classic look use Qt's own styling and clears any modern sheet set
    // before.
    if (!isModern(look))
        return {};
    // The sheet below takes its arguments in order as %1 to %7: window, text, accent, border,
    // muted, warning, field. name() gives "#rrggbb", so any alpha is dropped.
    const LookColours colours = lookColours(look);
    // These three colours are not in LookColours; the same light-or-dark test picks them here.
    const QColor field = look == Look::ModernLight ? QColor(0xff, 0xff, 0xff) : QColor(0x24, 0x2c, 0x3b);
    const QColor border = look == Look::ModernLight ? QColor(0xc9, 0xd1, 0xdf) : QColor(0x3a, 0x44, 0x5a);
    const QColor muted = look == Look::ModernLight ? QColor(0x5b, 0x66, 0x7a) : QColor(0x9a, 0xa6, 0xba);
    // Sizes in px are the windows' own pixels: a scaled screen scales them.
    return QStringLiteral(
               "#sessionWindow, #sessionPanel, #messageWindow { background: %1; color: %2; }"
               "#sessionPanel QLabel, #messageWindow QLabel { color: %2; font-size: 15px; }"
               "#sessionPanel QLabel[role=\"caption\"], #messageWindow QLabel[role=\"caption\"]"
               " { color: %5; font-size: 13px; }"
               "#sessionPanel QLabel[role=\"big\"] { font-size: 56px; font-weight: bold; }"
               "#sessionPanel QLabel[role=\"big\"][warning=\"true\"] { color: %6; }"
               "#sessionPanel QLabel[role=\"value\"] { font-size: 22px; font-weight: bold; }"
               "#sessionPanel QLabel[role=\"link\"] { color: %3; text-decoration: underline; }"
               "#sessionPanel QLabel[role=\"offline\"] { color: %6; font-weight: bold; }"
               "QPushButton { background: %3; color: white; border: none; border-radius: 6px;"
               " padding: 8px 20px; font-size: 15px; font-weight: bold; }"
               "QPushButton:hover { background: %3; border: 2px solid %2; }"
               "QPushButton:disabled { background: %4; color: %5; }"
               "QPlainTextEdit { background: %7; color: %2; border: 1px solid %4; border-radius: 6px;"
               " padding: 6px; font-size: 15px; }")
        .arg(colours.window.name(), colours.text.name(), colours.accent.name(), border.name(), muted.name(),
             colours.warning.name(), field.name());
}

BackdropLabel::BackdropLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText); // the café's name and the server's texts are never markup
    setAlignment(Qt::AlignCenter);
}

void BackdropLabel::setBackdrop(const QColor &colour)
{
    // update() schedules a repaint, so the new colour shows without waiting for another change.
    m_backdrop = colour;
    update();
}

void BackdropLabel::paintEvent(QPaintEvent *event)
{
    // A fully transparent backdrop skips the drawing and leaves a plain label.
    if (m_backdrop.alpha() > 0) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_backdrop);
        // The corners are a third of the height, capped at 16: a 30 px label gets 10, and a 60 px
        // one gets 16.
        const qreal radius = qMin(height() / 3.0, 16.0);
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    // The base class paints the text after the backdrop, so the text lies on top of it.
    QLabel::paintEvent(event);
}
