#pragma once

#include <QByteArray>

#include <ctime>
#include <exception>

// The client's diagnostic log: a CR LF text file beside the program, capped in
// size by dropping its oldest lines. Every call opens, writes and closes the
// file; a failure only makes the call return false.

inline constexpr int LogSizeLimit = 102400;

// The log's path: argument 0 exactly as the process received it, with its
// extension (from the last "." after the last "/") replaced by ".log".
extern QByteArray LogFileName;

QByteArray logFileNameFor(const QByteArray &programPath);
void startLogModule(const char *argument0);
// The PC's one log, "orbin.log" in the folder of the program's path (the
// package links it to /var/log/orbin/orbin.log), whatever the program that
// writes it is called.
QByteArray sharedLogFileNameFor(const QByteArray &programPath);
void endLogModule();

// The stamp of an entry: the locale's date, a blank and its 12-hour time (its
// ordinary time when it has no 12-hour format); the date alone at midnight.
QByteArray logStamp(const std::tm &localTime);

bool writeLogEntry(const QByteArray &fileName, const QByteArray &text, int sizeLimit,
                   bool spaced, bool stamped);
bool logToFile(const QByteArray &fileName, const QByteArray &text, int sizeLimit);
bool logText(const QByteArray &text, int sizeLimit);
bool logExceptionToFile(const QByteArray &fileName, const std::exception &error, int sizeLimit);
bool logException(const std::exception &error, int sizeLimit);
