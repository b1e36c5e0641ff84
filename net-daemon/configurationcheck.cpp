/*
 * Checks the owner's two settings files without applying them and prints what it finds.
 * checkConfiguration opens orbin.ini and parses it with readConfigurationEntries. It takes the
 * notes from checkConfigurationEntries and adds its own: BACKGROUND and LOGO pictures are tested
 * through pictureProblem and the PictureKinds table, and a SERVER name that resolveHost cannot
 * resolve is noted. checkGuardConfiguration reads guard.conf through readGuardSettings and adds
 * notes about the customer account and its session. Both end in printFindings, which gives status
 * 0 and an OK line when nothing was found.
 */
#include "net-daemon/configurationcheck.h"

#include "account/guardsettings.h"

#include "core/configuration.h"
#include "link/linkprotocol.h"
#include "link/sockets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace {
// The kinds of picture the views show, by the file name's extension, and how
// such a file starts. The daemon draws nothing, so it does not decode the
// picture: a file that is not what its name says is what an owner gets
// wrong.
struct PictureKind
{
    // Lower-case extensions separated by spaces, with a space at each end, so that looking up " jp
    // " cannot match inside " jpeg ".
    const char *extensions;
    const char *name;
    // Tests the first bytes read from the file; a head shorter than the signature fails.
    bool (*starts)(const QByteArray &head);
};

// Searched in order: the first entry whose extension list holds the suffix decides the kind.
const PictureKind PictureKinds[] = {
    {" png ", "PNG", [](const QByteArray &head) { return head.startsWith("\x89PNG\r\n\x1a\n"); }},
    {" jpg jpeg ", "JPEG", [](const QByteArray &head) { return head.startsWith("\xff\xd8\xff"); }},
    {" bmp ", "BMP", [](const QByteArray &head) { return head.startsWith("BM"); }},
    {" gif ", "GIF", [](const QByteArray &head) { return head.startsWith("GIF87a") || head.startsWith("GIF89a"); }},
    {" ico cur ", "icon",
     [](const QByteArray &head) {
         // Compared byte by byte because the expected head begins with zero bytes, which a string
         // literal given to startsWith cannot carry; the size test keeps the indexing inside what
         // was read.
         return head.size() >= 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
     }},
    {" xpm ", "XPM", [](const QByteArray &head) { return head.startsWith("/* XPM */"); }},
    {" xbm ", "XBM", [](const QByteArray &head) { return head.startsWith("#define"); }},
    {" pbm pgm ppm ", "portable bitmap",
     [](const QByteArray &head) { return head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6'; }},
};

// What the lock window would make of the picture: empty when it can show it.
QByteArray pictureProblem(const QString &folder, const QByteArray &key, const QByteArray &value)
{
    // A relative value is taken from `folder`, while QDir::filePath leaves an absolute one as it
    // is; the bytes are decoded as a local file name.
    const QString name = QDir(folder).filePath(QFile::decodeName(value));
    const QFileInfo file(name);
    // An empty value would name the folder itself, so it is caught before the existence test.
    if (value.isEmpty())
        return key + " names no picture: the lock window shows none";
    if (!file.exists())
        return key + "=" + value + ": no such file";
    QFile picture(name);
    // A directory, or a file that cannot be opened for reading, ends here.
    if (!file.isFile() || !picture.open(QIODevice::ReadOnly))
        return key + "=" + value + ": not a readable file";
    // Compared in lower case, so "Logo.PNG" finds the PNG kind; a name with no suffix gives an
    // empty extension, which matches no kind.
    const QByteArray extension = file.suffix().toLower().toLatin1();
    const auto kind = std::find_if(std::begin(PictureKinds), std::end(PictureKinds), [&](const PictureKind &kind) {
        return !extension.isEmpty() && QByteArray(kind.extensions).contains(" " + extension + " ");
    });
    if (kind == std::end(PictureKinds))
        return key + "=" + value + ": unknown picture file extension (." + extension + ")";
    // Only 16 bytes are read, and every signature in the table is shorter than that.
    if (!kind->starts(picture.read(16)))
        return key + "=" + value + ": not a " + kind->name + " picture, as its name says";
    return {};
}

// Prints each finding on its own line, or a single "FILE: OK" line when there are none; main ORs
// the two statuses together.
int printFindings(const QByteArray &fileName, const QList<QByteArray> &findings, std::FILE *out)
{
    for (const QByteArray &finding : findings)
        std::fprintf(out, "%s\n", finding.constData());
    if (findings.isEmpty())
        std::fprintf(out, "%s: OK\n", fileName.constData());
    return findings.isEmpty() ? 0 : 1;
}
} // namespace

int checkConfiguration(const QByteArray &givenName, std::FILE *out)
{
    // Named as the owner edits it: /etc/orbin/orbin.ini, not the package's
    // link to it.
    const QByteArray fileName = configurationFileRead(givenName);
    QFile file(QFile::decodeName(fileName));
    // A missing file is reported and still gives status 1, even though every setting then has its
    // default.
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(out, "%s: %s\n", fileName.constData(),
                     file.exists() ? file.errorString().toLocal8Bit().constData()
                                   : "no such file: every setting has its default");
        return 1;
    }
    QList<ConfigurationEntry> entries;
    // A parse failure stops the check: only the exception's text is printed, and no line notes
    // are.
    try {
        entries = readConfigurationEntries(file);
    } catch (const std::exception &error) {
        std::fprintf(out, "%s: %s\n", fileName.constData(), error.what());
        return 1;
    }

    QList<ConfigurationNote> notes = checkConfigurationEntries(entries);
    // The client takes a relative picture from its own folder, the file's.
    const QString folder = QFileInfo(file).absolutePath();
    // Each later SERVER line overwrites this pointer, so only the last one is checked; it points
    // into `entries`, which lives until the function returns.
    const ConfigurationEntry *server = nullptr;
    for (const ConfigurationEntry &entry : entries) {
        // Lines without '=' assign nothing, so they are skipped here.
        if (!entry.hasEquals)
            continue;
        if (entry.key == "BACKGROUND" || entry.key == "LOGO") {
            if (const QByteArray problem = pictureProblem(folder, entry.key, entry.value); !problem.isEmpty())
                notes.append({entry.line, problem});
        } else if (entry.key == "SERVER") {
            server = &entry;
        }
    }
    // An empty SERVER is not looked up; resolveHost blocks while the name is looked up, so the
    // check may wait on the name server.
    if (server && !server->value.isEmpty()) {
        QByteArray error;
        if (resolveHost(server->value, LinkPort, &error).empty())
            notes.append({server->line, "SERVER=" + server->value + " does not resolve: " + error});
    }

    // Merges the picture and server notes with the parser's notes by line; the sort is stable, so
    // several notes on one line keep the order they were added in.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ConfigurationNote &a, const ConfigurationNote &b) { return a.line < b.line; });
    QList<QByteArray> findings;
    for (const ConfigurationNote &note : notes)
        findings.append(fileName + ':' + QByteArray::number(note.line) + ": " + note.text);
    return printFindings(fileName, findings, out);
}

// A read failure is printed alone with status 1. Otherwise at most one account note is added, and
// it is the first of the three checks that applies.
int checkGuardConfiguration(const std::string &path, std::FILE *out)
{
    GuardSettings settings;
    std::vector<std::string> notes;
    std::string error;
    if (!readGuardSettings(path, settings, notes, error)) {
        std::fprintf(out, "%s\n", error.c_str());
        return 1;
    }
    // A missing file is not a read failure of readGuardSettings, so it is tested here; the
    // customer checks are then skipped.
    if (::access(path.c_str(), F_OK) != 0)
        notes.push_back(path + ": no such file: no customer account is named, the lock screen starts no session");
    else if (settings.customer.empty())
        notes.push_back(path + ": no CUSTOMER: the lock screen starts no session");
    else if (!::getpwnam(settings.customer.c_str()))
        notes.push_back(path + ": CUSTOMER names no account: " + settings.customer);
    // The session is checked whether or not the account exists; it counts as installed when a
    // .desktop file is in either the X or the Wayland session folder.
    if (!settings.customerSession.empty()) {
        const std::string name = settings.customerSession + ".desktop";
        if (::access(("/usr/share/xsessions/" + name).c_str(), F_OK) != 0
            && ::access(("/usr/share/wayland-sessions/" + name).c_str(), F_OK) != 0)
            notes.push_back(path + ": CUSTOMER names the session " + settings.customerSession + ", which is not "
                            "installed (no " + name + " in /usr/share/xsessions or /usr/share/wayland-sessions)");
    }
    QList<QByteArray> findings;
    for (const std::string &note : notes)
        findings.append(QByteArray::fromStdString(note));
    return printFindings(QByteArray::fromStdString(path), findings, out);
}
