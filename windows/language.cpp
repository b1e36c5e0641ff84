#include "windows/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {
// One catalogue for `locale` from the first folder that has one; null when
// none matches or none can be read. QTranslator tries the locale's languages
// from the most to the least specific ("pt_BR", then "pt"), a handful of
// lookups per folder.
QTranslator *loadCatalogue(const QLocale &locale, const QString &name, const QStringList &folders)
{
    auto *translator = new QTranslator(QCoreApplication::instance());
    for (const QString &folder : folders) {
        if (!folder.isEmpty()
            && translator->load(locale, name, QStringLiteral("_"), folder, QStringLiteral(".qm")))
            return translator;
    }
    delete translator;
    return nullptr;
}
} // namespace

bool installTranslations(const QStringList &folders)
{
    QLocale locale = QLocale::system();
    QTranslator *orbin = loadCatalogue(locale, QStringLiteral("orbin"), folders);
    if (!orbin && locale.language() == QLocale::Portuguese) {
        // Portugal, Angola, Mozambique...: Brazilian wording reads better
        // there than English does.
        locale = QLocale(QLocale::Portuguese, QLocale::Brazil);
        orbin = loadCatalogue(locale, QStringLiteral("orbin"), folders);
    }
    if (!orbin)
        return false; // the English texts of the code
    QCoreApplication::installTranslator(orbin);

    // The few texts Qt itself shows (a line edit's context menu), in the same
    // language when the system has Qt's catalogues.
    const QStringList qtFolder{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    if (QTranslator *qt = loadCatalogue(locale, QStringLiteral("qtbase"), qtFolder))
        QCoreApplication::installTranslator(qt);
    return true;
}
