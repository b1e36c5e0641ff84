#pragma once

#include <QByteArray>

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
    virtual void LoadBackground(const QByteArray &fileName) = 0;
    virtual void SetLogoutEnabled(bool enabled) = 0;
    virtual void SetLinkText(const QByteArray &text) = 0;
    virtual void SetTimeRowVisible(bool show) = 0;
    virtual void SetPriceRowVisible(bool show) = 0;
    virtual void SetLimitRowVisible(bool show) = 0;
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
