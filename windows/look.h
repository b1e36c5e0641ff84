#pragma once

#include <QFont>
#include <QImage>
#include <QPixmap>

// Small stay-on-top windows with a fixed border and only a close box. They are
// ordinary top-level windows, not dialogs: window managers keep a dialog that
// belongs to no window in the normal layer, below everything that stays on top.
inline constexpr Qt::WindowFlags StayOnTopWindowFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
    | Qt::WindowStaysOnTopHint;

// The windows are laid out in pixels for "MS Sans Serif"; on Linux that name is
// mapped to an installed sans-serif face of similar width.
void installFontSubstitutes();
QFont legacyFont(int pixelHeight, bool bold = false);

// One of the pictures built into the program (":/pictures/..."), read by Qt's
// own reader for its file type. Nothing else is tried on it: no image-format
// plugin is loaded to be asked, and the packed resource is unpacked once into
// memory that goes with the reader. A null image when it cannot be read.
QImage builtInPicture(const QString &name);
QPixmap builtInPixmap(const QString &name);
