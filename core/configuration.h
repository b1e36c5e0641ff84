#pragma once

#include <QByteArray>
#include <QList>

class QIODevice;
struct CafeState;

// Reading of orbin.ini. The file is read once; each recognised line is applied
// as it is read, so a repeated key acts again and the last text value wins.

// What a configuration line can change besides the shared state: the lock
// window's picture and the session window.
class ConfigurationTarget
{
public:
    virtual ~ConfigurationTarget() = default;
    virtual void loadBackground(const QByteArray &fileName) = 0;
    virtual void setLogoutEnabled(bool enabled) = 0;
    virtual void setLinkText(const QByteArray &text) = 0;
    virtual void setTimeRowVisible(bool show) = 0;
    virtual void setPriceRowVisible(bool show) = 0;
    virtual void setLimitRowVisible(bool show) = 0;
};

// "orbin.ini" in the folder of the program's path as invoked (up to its last
// "/"); a bare program name gives the current folder.
QByteArray ConfigurationFileName(const QByteArray &programPath);

// A switch is off exactly when its value, upper-cased and untrimmed, is DISABLE.
bool IsSwitchOn(const QByteArray &value);

// Reads the file and applies it line by line. A failure to open or read is
// logged and ends the reading; what was applied stays.
void LoadConfigurationFile(const QByteArray &fileName, CafeState &state, ConfigurationTarget &target);

// Applies every line of an open device. Throws std::runtime_error on a read
// error, after applying the lines before it.
void ApplyConfiguration(QIODevice &device, CafeState &state, ConfigurationTarget &target);

// One line of orbin.ini as the reader takes it: its number (from 1), its key
// upper-cased and untrimmed, and its value.
struct ConfigurationEntry
{
    int line = 0;
    QByteArray key;
    QByteArray value;
    bool hasEquals = false; // a line without "=" is no setting at all
};

// A line that the client ignores, or that does not do what it seems to, and
// what is wrong with it.
struct ConfigurationNote
{
    int line = 0;
    QByteArray text;
};

// Every line of an open device that is not blank or a comment (# or ;).
// Throws std::runtime_error on a read error.
QList<ConfigurationEntry> ReadConfigurationEntries(QIODevice &device);

// What the entries themselves show: unknown keys (with the known key nearest
// to each, when one is near) and switch values that are not DISABLE yet
// read like "off". Pictures and hosts need the system and are the caller's.
QList<ConfigurationNote> CheckConfigurationEntries(const QList<ConfigurationEntry> &entries);

// Why the client ignores a line ("unknown key K, ignored"), with the known
// key nearest to it, if one is near.
QByteArray IgnoredLineText(const ConfigurationEntry &entry);

// OFFLINELOCK's value: minutes, whole or not ("0.5"), from 0.05 (3 s) to a
// week; false, leaving `milliseconds` alone, for anything else.
inline constexpr int MaxOfflineLockMinutes = 10080;
bool OfflineLockMilliseconds(const QByteArray &value, int &milliseconds);
QByteArray OfflineLockProblem(const QByteArray &value);

// Whether the key is one the client reads.
bool IsConfigurationKey(const QByteArray &upperKey);
bool IsSwitchKey(const QByteArray &upperKey);
