/*
 * Reads orbin.ini line by line and either applies or checks it. applyConfiguration sends each
 * KEY=value line to a CafeState field or a ConfigurationTarget call. It logs malformed and unknown
 * lines, up to 20 of them, then a count of the rest. readConfigurationEntries and
 * checkConfigurationEntries instead produce notes and apply nothing. Both paths share readLines
 * and entryOf, so their line numbers and upper-cased keys agree. loadConfigurationFile opens the
 * file and logs any failure under the name the file resolves to.
 */
#include "core/configuration.h"

#include "core/cafestate.h"
#include "core/logfile.h"
#include "core/texthelpers.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

QByteArray configurationFileName(const QByteArray &programPath)
{
    // For example, "/opt/orbin/bin/orbin" gives "/opt/orbin/bin/orbin.ini". A path without a slash
    // gives left(0), so the result is plain "orbin.ini".
    return programPath.left(programPath.lastIndexOf('/') + 1) + "orbin.ini";
}

bool isSwitchOn(const QByteArray &value)
{
    // Only DISABLE, in any case, turns a switch off, and the value is not trimmed. So "disable" is
    // off, while "DISABLE " with a trailing space, or an empty value, is on.
    return value.toUpper() != "DISABLE";
}

namespace {
const QList<QByteArray> &textKeys()
{
    // These lists serve the checks and the spelling suggestions; applyLine matches keys with its
    // own chain.
    static const QList<QByteArray> keys{"SERVER", "BACKGROUND", "HREF", "ONLOGIN", "ONLOGOUT", "ONUNDO", "ONPAY",
                                        "OFFLINELOCK", "CAFENAME", "LOOK", "LOGO"};
    return keys;
}

const QList<QByteArray> &switchKeys()
{
    static const QList<QByteArray> keys{"LOGIN", "LOGOUT", "SHOWTIME", "SHOWPRICE", "SHOWLIMIT"};
    return keys;
}

bool ignoredLine(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    // Comment markers count even after leading whitespace.
    return trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith(';');
}

ConfigurationEntry entryOf(QByteArray line, int number)
{
    ConfigurationEntry entry;
    entry.line = number;
    // The key comes from cutField and is upper-cased. Whatever cutField leaves in line becomes the
    // value, which is not trimmed here.
    entry.hasEquals = line.contains('=');
    if (!entry.hasEquals) {
        // A line without '=' keeps the whole upper-cased line as its key, only for the log text.
        entry.key = line.toUpper(); // shown as it is, never applied
        return entry;
    }
    cutField(line, "=", entry.key);
    entry.key = entry.key.toUpper();
    entry.value = line;
    return entry;
}

// Edits (insertions, deletions, changes) from one word to the other.
int distance(const QByteArray &a, const QByteArray &b)
{
    // This uses a single row of the edit table: diagonal holds the previous row's value at j-1.
    // For example, distance("SEVRER", "SERVER") is 2, two substitutions.
    QList<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = qMin(qMin(row[j] + 1, row[j - 1] + 1), diagonal + (a[i - 1] == b[j - 1] ? 0 : 1));
            diagonal = above;
        }
    }
    return row[b.size()];
}

QByteArray nearestKey(const QByteArray &key)
{
    const QByteArray word = key.trimmed();
    QByteArray best;
    // Ties keep the first key found, text keys before switch keys. For example, "SERVR" gives
    // SERVER at distance 1.
    int bestDistance = 3; // further than two edits is no suggestion
    for (const QList<QByteArray> *keys : {&textKeys(), &switchKeys()}) {
        for (const QByteArray &known : *keys) {
            const int d = distance(word, known);
            if (d < bestDistance) {
                best = known;
                bestDistance = d;
            }
        }
    }
    return best;
}

// A file of junk writes no more than this many entries to the log.
constexpr int MaxIgnoredLinesLogged = 20;

void logIgnored(const ConfigurationEntry &entry, int &ignored)
{
    // The counter rises for every ignored line, even past the limit, so applyConfiguration can
    // report how many were not shown.
    if (++ignored <= MaxIgnoredLinesLogged)
        logText("orbin.ini, line " + QByteArray::number(entry.line) + ": " + ignoredLineText(entry), LogSizeLimit);
}

void applyLine(QByteArray line, int number, CafeState &state, ConfigurationTarget &target, int &ignored)
{
    if (ignoredLine(line))
        return;
    const ConfigurationEntry entry = entryOf(line, number);
    if (!entry.hasEquals) {
        logIgnored(entry, ignored);
        return;
    }
    const QByteArray &key = entry.key;
    const QByteArray &value = entry.value;

    // Keys match exactly after upper-casing. A repeated key is applied again each time it appears,
    // so for CafeState fields the last line wins.
    if (key == "BACKGROUND")
        target.loadBackground(value);
    else if (key == "ONLOGIN")
        state.onLoginCommand = value;
    else if (key == "ONLOGOUT")
        state.onLogoutCommand = value;
    else if (key == "ONUNDO")
        state.onUndoCommand = value;
    else if (key == "ONPAY")
        state.onPayCommand = value;
    else if (key == "LOGIN")
        state.loginEnabled = isSwitchOn(value);
    else if (key == "LOGOUT")
        target.setLogoutEnabled(isSwitchOn(value));
    else if (key == "HREF")
        target.setLinkText(value);
    else if (key == "SERVER")
        state.serverHost = value;
    else if (key == "SHOWTIME")
        target.setTimeRowVisible(isSwitchOn(value));
    else if (key == "SHOWPRICE")
        target.setPriceRowVisible(isSwitchOn(value));
    else if (key == "SHOWLIMIT")
        target.setLimitRowVisible(isSwitchOn(value));
    else if (key == "OFFLINELOCK") {
        // A rejected value leaves offlineLockMilliseconds as it was, because the parser writes
        // only on success.
        if (!offlineLockMillisecondsFrom(value, state.offlineLockMilliseconds))
            logText("orbin.ini, line " + QByteArray::number(entry.line) + ": " + offlineLockProblem(value),
                    LogSizeLimit);
    } else if (key == "CAFENAME")
        target.setCafeName(value);
    else if (key == "LOGO")
        target.loadLogo(value);
    else if (key == "LOOK") {
        // An unknown look is logged and leaves the look unchanged.
        if (const std::optional<Look> look = lookFrom(value))
            target.setLook(*look);
        else
            logText("orbin.ini, line " + QByteArray::number(entry.line) + ": " + lookProblem(value), LogSizeLimit);
    } else
        logIgnored(entry, ignored);
}

std::runtime_error fileError(const QFile &file)
{
    // A failed open of a file that does not exist gets a fixed message. Other errors use Qt's
    // text.
    if (file.error() == QFileDevice::OpenError && !file.exists())
        return std::runtime_error("File not found");
    return std::runtime_error(file.errorString().toLocal8Bit().toStdString());
}
} // namespace

namespace {
// Calls `take` with every line of the device and its number.
template<typename Take>
void readLines(QIODevice &device, Take take)
{
    int number = 0;
    while (!device.atEnd()) {
        QByteArray line = device.readLine();
        // An empty read before the end means a read error. Lines already applied stay applied.
        if (line.isEmpty() && !device.atEnd())
            throw std::runtime_error(device.errorString().toLocal8Bit().toStdString());
        if (line.endsWith('\n'))
            line.chop(1);
        // Every CR is removed, not only one before the newline.
        line.replace('\r', QByteArray()); // CR LF files read like LF files
        take(line, ++number);
    }
}
} // namespace

void applyConfiguration(QIODevice &device, CafeState &state, ConfigurationTarget &target)
{
    int ignored = 0;
    readLines(device, [&](const QByteArray &line, int number) { applyLine(line, number, state, target, ignored); });
    // For example, with 25 ignored lines, 20 are logged, then "5 more lines ignored".
    if (ignored > MaxIgnoredLinesLogged)
        logText("orbin.ini: " + QByteArray::number(ignored - MaxIgnoredLinesLogged) + " more lines ignored",
                LogSizeLimit);
}

QList<ConfigurationEntry> readConfigurationEntries(QIODevice &device)
{
    QList<ConfigurationEntry> entries;
    readLines(device, [&](const QByteArray &line, int number) {
        if (!ignoredLine(line))
            entries.append(entryOf(line, number));
    });
    return entries;
}

bool offlineLockMillisecondsFrom(const QByteArray &value, int &milliseconds)
{
    bool number = false;
    const double minutes = value.trimmed().toDouble(&number);
    // Both bounds are inclusive, and the negated test also rejects NaN. "1.5" gives 90000 ms and
    // "0.05" gives 3000, while "0" or a negative value is rejected.
    if (!number || !(minutes >= 0.05 && minutes <= MaxOfflineLockMinutes))
        return false;
    milliseconds = qRound(minutes * 60000);
    return true;
}

QByteArray offlineLockProblem(const QByteArray &value)
{
    return "OFFLINELOCK=" + value + " is not a number of minutes from 0.05 to "
           + QByteArray::number(MaxOfflineLockMinutes) + ", ignored";
}

std::optional<Look> lookFrom(const QByteArray &value)
{
    // The match ignores case. "modern" alone means the dark look.
    const QByteArray word = value.toLower();
    if (word == "classic")
        return Look::Classic;
    if (word == "modern")
        return Look::ModernDark;
    if (word == "modern-light")
        return Look::ModernLight;
    return std::nullopt;
}

QByteArray lookName(Look look)
{
    switch (look) {
    case Look::Classic:
        return "classic";
    case Look::ModernDark:
        return "modern";
    case Look::ModernLight:
        return "modern-light";
    }
    // Reached only for a value outside the enum's listed cases.
    return "classic";
}

QByteArray lookProblem(const QByteArray &value)
{
    return "LOOK=" + value + " is not classic, modern or modern-light, ignored";
}

bool isSwitchKey(const QByteArray &upperKey)
{
    return switchKeys().contains(upperKey);
}

bool isConfigurationKey(const QByteArray &upperKey)
{
    return textKeys().contains(upperKey) || isSwitchKey(upperKey);
}

QByteArray ignoredLineText(const ConfigurationEntry &entry)
{
    // The key as a reader can see it: control bytes shown as "?", and no
    // more than 40 bytes of it.
    QByteArray shown = entry.key.left(40);
    for (char &c : shown) {
        // Bytes below 0x20 and DEL are replaced so the log line stays on one line and readable.
        if (uchar(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    if (entry.key.size() > 40)
        shown += "...";
    QByteArray what;
    if (!entry.hasEquals)
        what = shown + " is not KEY=value";
    else if (shown.isEmpty())
        what = "no key before =";
    else
        what = "unknown key " + shown;
    QByteArray text = what + ", ignored";
    // A spelling suggestion is offered only when the line had '='.
    if (const QByteArray nearest = nearestKey(entry.key); !nearest.isEmpty() && entry.hasEquals)
        text += "; did you mean " + nearest + "?";
    return text;
}

QList<ConfigurationNote> checkConfigurationEntries(const QList<ConfigurationEntry> &entries)
{
    // Values that mean "off" to a reader, and "on" to the client.
    static const QList<QByteArray> offWords{"NO", "OFF", "FALSE", "0", "DISABLED", "HIDE", "DISABLE"};
    QList<ConfigurationNote> notes;
    for (const ConfigurationEntry &entry : entries) {
        if (!entry.hasEquals || !isConfigurationKey(entry.key)) {
            notes.append({entry.line, ignoredLineText(entry)});
        } else if (isSwitchKey(entry.key) && isSwitchOn(entry.value)
                   && offWords.contains(entry.value.trimmed().toUpper())) {
            notes.append({entry.line, entry.key + "=" + entry.value + " is on: only DISABLE turns a switch off"});
        } else if (int milliseconds = 0; entry.key == "OFFLINELOCK" && !offlineLockMillisecondsFrom(entry.value, milliseconds)) {
            notes.append({entry.line, offlineLockProblem(entry.value)});
        } else if (entry.key == "LOOK" && !lookFrom(entry.value)) {
            notes.append({entry.line, lookProblem(entry.value)});
        }
    }
    return notes;
}

QByteArray configurationFileRead(const QByteArray &fileName)
{
    // The package's orbin.ini beside the program is a link to the owner's
    // file in /etc; a dangling one still names it.
    const QFileInfo file(QFile::decodeName(fileName));
    // Names that are not symbolic links are returned unchanged.
    if (!file.isSymLink())
        return fileName;
    const QString target = file.canonicalFilePath();
    // For a dangling link canonicalFilePath is empty, so the link's own target is named instead.
    return QFile::encodeName(target.isEmpty() ? file.symLinkTarget() : target);
}

void loadConfigurationFile(const QByteArray &fileName, CafeState &state, ConfigurationTarget &target)
{
    // Every failure is logged here and none propagates. Settings applied before a read error stay
    // in effect.
    try {
        QFile file(QFile::decodeName(fileName));
        if (!file.open(QIODevice::ReadOnly))
            throw fileError(file);
        applyConfiguration(file, state, target);
    } catch (const std::exception &error) {
        logText(configurationFileRead(fileName) + ": " + error.what(), LogSizeLimit);
    }
}
