#pragma once

#include <QStringList>

// Orbin's texts in the desktop session's language. The catalogue orbin_<lang>.qm
// for QLocale::system() (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) is looked for in
// each of `folders` in turn, the first found is installed on the application,
// and Qt's own catalogue for the same language with it when Qt has one. Any
// Portuguese without a catalogue of its own gets the Brazilian one. Nothing is
// installed when no catalogue matches or none can be read: the texts stay in
// English, as written in the code. Call once, after the QApplication is made
// and before any window is; returns whether Orbin's catalogue was installed.
bool installTranslations(const QStringList &folders);
