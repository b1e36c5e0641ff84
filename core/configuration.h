#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

class QIODevice;
struct CafeState;

// How the windows look (LOOK): the classic layout, or the modern one in dark
// or light colours.
enum class Look { Classic, ModernDark, ModernLight };
// "classic", "modern" (dark) or "modern-light", in any letter case and
// untrimmed; nothing for any other value.
std::optional<Look> lookFrom(const QByteArray &value);
QByteArray lookName(Look look);

// Reading of orbin.ini. The file is read once; each recognised line is applied
// as it is read, so a repeated key acts again and the last text value wins.

// The session window's web link without HREF.
inline constexpr char DefaultWebLink[] = "www.orbin.app";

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
    // The café's name (CAFENAME), the look (LOOK) and the modern lock
    // screen's logo (LOGO).
    virtual void setCafeName(const QByteArray &name) = 0;
    virtual void setLook(Look look) = 0;
    virtual void loadLogo(const QByteArray &fileName) = 0;
};

// "orbin.ini" in the folder of the program's path as invoked (up to its last
// "/"); a bare program name gives the current folder.
QByteArray configurationFileName(const QByteArray &programPath);

// A switch is off exactly when its value, upper-cased and untrimmed, is DISABLE.
bool isSwitchOn(const QByteArray &value);

// Reads the file and applies it line by line. A failure to open or read is
// logged and ends the reading; what was applied stays.
// The file that reading fileName actually reads: the target of a link.
QByteArray configurationFileRead(const QByteArray &fileName);

void loadConfigurationFile(const QByteArray &fileName, CafeState &state, ConfigurationTarget &target);

// Applies every line of an open device. Throws std::runtime_error on a read
// error, after applying the lines before it.
void applyConfiguration(QIODevice &device, CafeState &state, ConfigurationTarget &target);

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
QList<ConfigurationEntry> readConfigurationEntries(QIODevice &device);

// What the entries themselves show: unknown keys (with the known key nearest
// to each, when one is near) and switch values that are not DISABLE yet
// read like "off". Pictures and hosts need the system and are the caller's.
QList<ConfigurationNote> checkConfigurationEntries(const QList<ConfigurationEntry> &entries);

// Why the client ignores a line ("unknown key K, ignored"), with the known
// key nearest to it, if one is near.
QByteArray ignoredLineText(const ConfigurationEntry &entry);

// OFFLINELOCK's value: minutes, whole or not ("0.5"), from 0.05 (3 s) to a
// week; false, leaving `milliseconds` alone, for anything else.
inline constexpr int MaxOfflineLockMinutes = 10080;
bool offlineLockMillisecondsFrom(const QByteArray &value, int &milliseconds);
QByteArray offlineLockProblem(const QByteArray &value);
QByteArray lookProblem(const QByteArray &value);

// Whether the key is one the client reads.
bool isConfigurationKey(const QByteArray &upperKey);
bool isSwitchKey(const QByteArray &upperKey);
