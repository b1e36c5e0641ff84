#pragma once

#include <QFont>

// The windows are laid out in pixels for "MS Sans Serif"; on Linux that name is
// mapped to an installed sans-serif face of similar width.
void InstallFontSubstitutes();
QFont LegacyFont(int pixelHeight, bool bold = false);
