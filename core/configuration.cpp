#include "core/configuration.h"

#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/texthelpers.h"

#include <QFile>

#include <stdexcept>

QByteArray ConfigurationFileName(const QByteArray &programPath)
{
    return programPath.left(programPath.lastIndexOf('/') + 1) + "orbin.ini";
}

bool IsSwitchOn(const QByteArray &value)
{
    return value.toUpper() != "DISABLE";
}

namespace {
void applyLine(QByteArray line, CafeState &state, ConfigurationTarget &target)
{
    QByteArray key;
    CutField(line, "=", key);
    key = key.toUpper();
    const QByteArray &value = line;

    if (key == "BACKGROUND")
        target.LoadBackground(value);
    else if (key == "ONLOGIN")
        state.OnLoginCommand = value;
    else if (key == "ONLOGOUT")
        state.OnLogoutCommand = value;
    else if (key == "ONUNDO")
        state.OnUndoCommand = value;
    else if (key == "ONPAY")
        state.OnPayCommand = value;
    else if (key == "LOGIN")
        state.LoginEnabled = IsSwitchOn(value);
    else if (key == "LOGOUT")
        target.SetLogoutEnabled(IsSwitchOn(value));
    else if (key == "HREF")
        target.SetLinkText(value);
    else if (key == "SERVER")
        state.ServerHost = value;
    else if (key == "SHOWTIME")
        target.SetTimeRowVisible(IsSwitchOn(value));
    else if (key == "SHOWPRICE")
        target.SetPriceRowVisible(IsSwitchOn(value));
    else if (key == "SHOWLIMIT")
        target.SetLimitRowVisible(IsSwitchOn(value));
}

std::runtime_error fileError(const QFile &file)
{
    if (file.error() == QFileDevice::OpenError && !file.exists())
        return std::runtime_error("File not found");
    return std::runtime_error(file.errorString().toLocal8Bit().toStdString());
}
} // namespace

void ApplyConfiguration(QIODevice &device, CafeState &state, ConfigurationTarget &target)
{
    while (!device.atEnd()) {
        QByteArray line = device.readLine();
        if (line.isEmpty() && !device.atEnd())
            throw std::runtime_error(device.errorString().toLocal8Bit().toStdString());
        if (line.endsWith('\n'))
            line.chop(1);
        line.replace('\r', QByteArray()); // CR LF files read like LF files
        applyLine(line, state, target);
    }
}

void LoadConfigurationFile(const QByteArray &fileName, CafeState &state, ConfigurationTarget &target)
{
    try {
        QFile file(QFile::decodeName(fileName));
        if (!file.open(QIODevice::ReadOnly))
            throw fileError(file);
        ApplyConfiguration(file, state, target);
    } catch (const std::exception &error) {
        LogException(error, LogSizeLimit);
    }
}
