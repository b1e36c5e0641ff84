/*
 * Checks a configuration file the way the client reads it, without applying it. The shared entry
 * checks come first; then BACKGROUND and LOGO pictures are test-decoded relative to the file's
 * folder, and the last SERVER value is resolved. All notes are printed in line order as FILE:LINE:
 * text.
 */
#include "gui-net-client/configurationcheck.h"

#include "core/configuration.h"
#include "link/linkprotocol.h"
#include "link/sockets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>

namespace {
// What the lock window would make of the picture: empty when it shows it.
QByteArray pictureProblem(const QString &folder, const QByteArray &key, const QByteArray &value)
{
    // QDir::filePath keeps an absolute value as it is and joins a relative one to the folder.
    const QString name = QDir(folder).filePath(QFile::decodeName(value));
    const QFileInfo file(name);
    if (value.isEmpty())
        return key + " names no picture: the lock window shows none";
    if (!file.exists())
        return key + "=" + value + ": no such file";
    if (!file.isFile() || !file.isReadable())
        return key + "=" + value + ": not a readable file";
    // The format comes from the extension alone, lower-cased, so "x.PNG" is read as png.
    const QByteArray format = file.suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageReader::supportedImageFormats().contains(format))
        return key + "=" + value + ": unknown picture file extension (." + format + ")";
    QImageReader reader(name, format);
    // Decoding with the extension's format only, so a file whose contents do not match its name is
    // reported rather than read as some other format.
    reader.setDecideFormatFromContent(false);
    if (reader.read().isNull())
        return key + "=" + value + ": " + reader.errorString().toLocal8Bit();
    return {};
}
} // namespace

int checkConfiguration(const QByteArray &givenName, std::FILE *out)
{
    // Named as the owner edits it: /etc/orbin/orbin.ini, not the package's
    // link to it.
    const QByteArray fileName = configurationFileRead(givenName);
    QFile file(QFile::decodeName(fileName));
    // A missing file and an unreadable one get different texts; both return 1 with no further
    // checks.
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(out, "%s: %s\n", fileName.constData(),
                     file.exists() ? file.errorString().toLocal8Bit().constData()
                                   : "no such file: every setting has its default");
        return 1;
    }
    QList<ConfigurationEntry> entries;
    try {
        entries = readConfigurationEntries(file);
    } catch (const std::exception &error) {
        std::fprintf(out, "%s: %s\n", fileName.constData(), error.what());
        return 1;
    }

    QList<ConfigurationNote> notes = checkConfigurationEntries(entries);
    // The client takes a relative picture from its own folder, the file's.
    const QString folder = QFileInfo(file).absolutePath();
    const ConfigurationEntry *server = nullptr;
    for (const ConfigurationEntry &entry : entries) {
        // Lines without '=' take no part in the picture or server checks.
        if (!entry.hasEquals)
            continue;
        if (entry.key == "BACKGROUND" || entry.key == "LOGO") {
            if (const QByteArray problem = pictureProblem(folder, entry.key, entry.value); !problem.isEmpty())
                notes.append({entry.line, problem});
        } else if (entry.key == "SERVER") {
            // Overwritten by each later SERVER line, so only the last one is resolved.
            server = &entry;
        }
    }
    // An empty SERVER value is not looked up.
    if (server && !server->value.isEmpty()) {
        QByteArray error;
        if (resolveHost(server->value, LinkPort, &error).empty())
            notes.append({server->line, "SERVER=" + server->value + " does not resolve: " + error});
    }

    // A stable sort keeps the order of notes on the same line: the shared checks first, then the
    // picture and server notes.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ConfigurationNote &a, const ConfigurationNote &b) { return a.line < b.line; });
    for (const ConfigurationNote &note : notes)
        std::fprintf(out, "%s:%d: %s\n", fileName.constData(), note.line, note.text.constData());
    if (notes.isEmpty())
        std::fprintf(out, "%s: OK\n", fileName.constData());
    return notes.isEmpty() ? 0 : 1;
}
