// Orbin in the desktop session's language. Each locale gets a process of its
// own, as the program does: this binary run again with "--lock-window", set up
// like app/main.cpp, prints the texts of its lock window, and the test compares
// them. The catalogues are checked against the texts in the code.

#include "core/cafestate.h"
#include "windows/guidance.h"
#include "windows/language.h"
#include "windows/lockwindow.h"
#include "windows/look.h"
#include "windowset.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

#include <cstdio>

namespace {
// The one argument that makes main run the child part below instead of the tests. main accepts it
// only as the sole argument (argc == 2).
constexpr char LockWindowMode[] = "--lock-window";

// The lock window's own texts, in this order.
const QStringList LockWindowTexts{QStringLiteral("waitPanel"), QStringLiteral("statusLine"),
                                  QStringLiteral("startButton"), QStringLiteral("passwordCaption"),
                                  QStringLiteral("passwordOkButton"), QStringLiteral("passwordCancelButton")};

// Each expected list follows the order of LockWindowTexts and is compared whole, so the count and
// order of entries matter. The spaces around the offline line are part of the text.
const QStringList English{QStringLiteral("Initialization ..."), QStringLiteral(" * Offline * "),
                          QStringLiteral("Start"), QStringLiteral("Enter password:"),
                          QStringLiteral("OK"), QStringLiteral("Cancel")};
const QStringList German{QStringLiteral("Initialisierung ..."),
                         QStringLiteral(" * Keine Verbindung * "), QStringLiteral("Starten"),
                         QStringLiteral("Passwort:"), QStringLiteral("OK"),
                         QStringLiteral("Abbrechen")};
const QStringList Spanish{QStringLiteral("Iniciando ..."), QStringLiteral(" * Sin conexión * "),
                          QStringLiteral("Iniciar"), QStringLiteral("Contraseña:"),
                          QStringLiteral("Aceptar"), QStringLiteral("Cancelar")};
const QStringList BrazilianPortuguese{QStringLiteral("Inicializando ..."),
                                      QStringLiteral(" * Sem conexão * "),
                                      QStringLiteral("Iniciar"), QStringLiteral("Digite a senha:"),
                                      QStringLiteral("OK"), QStringLiteral("Cancelar")};

// The child: the application as app/main.cpp sets it up, with recorders in
// place of the machine and the server and no link started, the catalogues
// looked for in $ORBIN_TRANSLATIONS. Prints "name<TAB>text" per lock window
// text, in UTF-8.
int showLockWindow(int argc, char *argv[])
{
    ProgramPath = QByteArray("/nonexistent/orbin"); // built-in settings, no log
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orbin"));
    // The parent sets this variable in runLockWindow, so the child loads catalogues from whatever
    // folder the parent chose. In brokenCatalogue that folder is a temporary one holding a damaged
    // file.
    installTranslations({qEnvironmentVariable("ORBIN_TRANSLATIONS")});
    installFontSubstitutes();

    WindowSet windows;
    // Locking shows the lock window. The Password command and the shortcut then create the
    // password panel, so its caption and buttons exist for findChild. Without them the loop below
    // would exit with 4.
    windows.controller.lockWorkstation();
    // The password panel is made when the attendant first asks for it.
    windows.controller.performCommand(Server::Command::Password, "attendant");
    windows.controller.passwordShortcutPressed();
    // Handles the events posted so far, before the window's visibility is checked.
    QCoreApplication::processEvents();
    // Exit codes 3 and 4 are not 0, so lockWindowInLocale's QVERIFY2 fails and reports the child's
    // standard error.
    if (!windows.lock.isVisible())
        return 3;
    // Printing follows LockWindowTexts, which is the order runLockWindow expects. A widget that is
    // missing, or is neither a QLabel nor a QPushButton, stops the child with 4 after the earlier
    // lines are printed.
    for (const QString &name : LockWindowTexts) {
        const QWidget *widget = windows.lock.findChild<QWidget *>(name);
        QString text;
        if (const auto *label = qobject_cast<const QLabel *>(widget))
            text = label->text();
        else if (const auto *button = qobject_cast<const QPushButton *>(widget))
            text = button->text();
        else
            return 4;
        std::printf("%s\t%s\n", qPrintable(name), text.toUtf8().constData());
    }
    return 0;
}

// The defaults stay in place when the child does not finish normally: exitCode is -1 and texts is
// empty, so every caller's exit-code check fails.
struct ChildResult
{
    int exitCode = -1;
    QStringList texts;
    QByteArray errors;
};

// This binary in its child part, under `lang` (LANG and LC_ALL) and
// `language` (LANGUAGE; none when empty), its catalogues in `folder`.
ChildResult runLockWindow(const QString &lang, const QString &language, const QString &folder)
{
    // Starts from this process's environment but removes all four locale variables, so the test
    // runner's own locale cannot decide the outcome. LC_MESSAGES stays unset.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LANG"), lang);
    // LC_ALL overrides LANG under POSIX, so both carry the same value.
    environment.insert(QStringLiteral("LC_ALL"), lang);
    // An empty argument leaves LANGUAGE out entirely. For example, "fr:de" lists French first,
    // which is not shipped, and German second, and the matching row expects German.
    if (!language.isEmpty())
        environment.insert(QStringLiteral("LANGUAGE"), language);
    // The offscreen platform lets the child create its windows with no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORBIN_TRANSLATIONS"), folder);

    QProcess child;
    child.setProcessEnvironment(environment);
    // Runs this same binary with the single mode argument, which main detects.
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(LockWindowMode)});
    ChildResult result;
    // Allows 60 seconds. A timeout or crash returns the default result.
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = child.exitCode();
    result.errors = child.readAllStandardError();
    // SkipEmptyParts drops the empty piece after the final newline.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    for (int i = 0; i < lines.size(); ++i) {
        // Line i must begin with the i-th name and a tab. For example, "startButton\tStarten" at
        // index 2 yields "Starten". A line out of place gets '?' put in front, so the comparison
        // fails and shows it. A seventh line has an empty prefix and is kept whole, making the
        // list too long.
        const QString prefix = i < LockWindowTexts.size() ? LockWindowTexts[i] + u'\t' : QString();
        result.texts << (lines[i].startsWith(prefix) ? lines[i].mid(prefix.size()) : u'?' + lines[i]);
    }
    return result;
}

// Empty when the variable is unset. The child gets the same folder through runLockWindow.
QString catalogueFolder()
{
    return qEnvironmentVariable("ORBIN_TRANSLATIONS");
}

// (context, source) -> translation, and the entries not marked finished, of
// a Qt Linguist file.
struct LinguistFile
{
    // A repeated (context, source) pair keeps the translation read last.
    QMap<QPair<QString, QString>, QString> translations;
    QStringList unfinished;
    QString error;
};

// Reads as a stream and pairs each translation with the most recent name and source elements seen,
// so it relies on Linguist's order of context name, then source, then translation.
LinguistFile readLinguistFile(const QString &path)
{
    LinguistFile result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"name") {
            context = xml.readElementText();
        } else if (xml.name() == u"source") {
            source = xml.readElementText();
        } else if (xml.name() == u"translation") {
            const QString type = xml.attributes().value(QStringLiteral("type")).toString();
            const QString text = xml.readElementText();
            // Any type attribute, or an empty text, counts as not finished. The entry is still
            // inserted below, so the key comparison in cataloguesCoverTheCode sees it.
            if (!type.isEmpty() || text.isEmpty())
                result.unfinished << source;
            result.translations.insert({context, source}, text);
        }
    }
    // The error is set on a parse error, but entries read before it are kept.
    if (xml.hasError())
        result.error = xml.errorString();
    return result;
}
} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void lockWindowInLocale_data();
    void lockWindowInLocale();
    void brokenCatalogue_data();
    void brokenCatalogue();
    void guidanceInEachLanguage_data();
    void guidanceInEachLanguage();
    void cataloguesCoverTheCode_data();
    void cataloguesCoverTheCode();
};

// Regional variants fall back to the catalogue of their language. Portuguese in any form,
// including bare "pt", expects the Brazilian catalogue, and C, POSIX and unshipped locales expect
// the texts in the code.
void TestTranslations::lockWindowInLocale_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("German") << "de_DE.UTF-8" << "" << German;
    QTest::newRow("Spanish") << "es_ES.UTF-8" << "" << Spanish;
    QTest::newRow("Brazilian Portuguese") << "pt_BR.UTF-8" << "" << BrazilianPortuguese;
    QTest::newRow("German, Austria: the German catalogue") << "de_AT.UTF-8" << "" << German;
    QTest::newRow("Spanish, Mexico: the Spanish catalogue") << "es_MX.UTF-8" << "" << Spanish;
    QTest::newRow("Portuguese, Portugal: the Brazilian catalogue")
        << "pt_PT.UTF-8" << "" << BrazilianPortuguese;
    QTest::newRow("Portuguese: the Brazilian catalogue") << "pt" << "" << BrazilianPortuguese;
    QTest::newRow("LANGUAGE before LANG") << "es_ES.UTF-8" << "fr:de" << German;
    QTest::newRow("French, not shipped: English") << "fr_FR.UTF-8" << "" << English;
    QTest::newRow("C: English") << "C" << "" << English;
    QTest::newRow("POSIX: English") << "POSIX" << "" << English;
    QTest::newRow("English") << "en_US.UTF-8" << "" << English;
}

void TestTranslations::lockWindowInLocale()
{
    QFETCH(QString, lang);
    QFETCH(QString, language);
    QFETCH(QStringList, texts);

    // The test process itself needs ORBIN_TRANSLATIONS set. It is passed on to the child here.
    const ChildResult child = runLockWindow(lang, language, catalogueFolder());
    QVERIFY2(child.exitCode == 0, child.errors.constData());
    QCOMPARE(child.texts, texts);
}

void TestTranslations::guidanceInEachLanguage_data()
{
    QTest::addColumn<QString>("catalogue"); // empty: the code's English
    QTest::addColumn<int>("guidance");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("text");
    struct Language
    {
        const char *name;
        const char *catalogue;
        const char *start;
        QStringList texts; // in the order of Guidance
    };
    // The texts are indexed by the integer that the test casts to Guidance, so index 0 corresponds
    // to the first Guidance value.
    const Language languages[] = {
        {"English", "", "Start",
         {"No connection to the counter. Please ask at the counter.", "To use this PC, please ask at the counter.",
          "Press Start to begin your session.", "Your session is starting. Please wait.",
          "This PC is out of order. Please ask at the counter."}},
        {"German", "orbin_de", "Starten",
         {"Keine Verbindung zur Theke. Bitte fragen Sie an der Theke.",
          "Um diesen PC zu nutzen, fragen Sie bitte an der Theke.",
          "Drücken Sie „Starten“, um Ihre Sitzung zu beginnen.", "Ihre Sitzung wird gestartet. Bitte warten.",
          "Dieser PC ist außer Betrieb. Bitte fragen Sie an der Theke."}},
        {"Spanish", "orbin_es", "Iniciar",
         {"Sin conexión con el mostrador. Pregunte en el mostrador, por favor.",
          "Para usar este PC, pregunte en el mostrador, por favor.", "Pulse «Iniciar» para comenzar su sesión.",
          "Su sesión se está iniciando. Espere, por favor.",
          "Este PC está fuera de servicio. Pregunte en el mostrador, por favor."}},
        {"Brazilian Portuguese", "orbin_pt_BR", "Iniciar",
         {"Sem conexão com o balcão. Por favor, pergunte no balcão.",
          "Para usar este PC, pergunte no balcão, por favor.", "Pressione “Iniciar” para começar sua sessão.",
          "Sua sessão está começando. Aguarde, por favor.",
          "Este PC está fora de serviço. Por favor, pergunte no balcão."}},
    };
    // Runs parallel to each language's texts. The loop's bound of 5 must match both lists: 4
    // languages × 5 states gives 20 rows.
    const char *states[] = {"no link", "ask at the counter", "press Start", "session starting", "out of order"};
    for (const Language &language : languages) {
        for (int state = 0; state < 5; ++state)
            QTest::addRow("%s, %s", language.name, states[state])
                << QString::fromLatin1(language.catalogue) << state << QString::fromUtf8(language.start)
                << language.texts[state];
    }
}

// The line that tells the customer what to do, for each state, in each
// language shipped; the Start button's own caption is named in it.
void TestTranslations::guidanceInEachLanguage()
{
    QFETCH(QString, catalogue);
    QFETCH(int, guidance);
    QFETCH(QString, start);
    QFETCH(QString, text);
    // The English rows install nothing and read the texts in the code. The translator is removed
    // before the comparison, so the next row starts without it even when this comparison fails.
    QTranslator translator;
    if (!catalogue.isEmpty()) {
        // The name has no suffix and is looked up in the catalogue folder, as QTranslator::load
        // does.
        QVERIFY(translator.load(catalogue, catalogueFolder()));
        QVERIFY(QCoreApplication::installTranslator(&translator));
    }
    const QString shown = guidanceText(Guidance(guidance), start);
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(shown, text);
}

void TestTranslations::brokenCatalogue_data()
{
    QTest::addColumn<int>("keptBytes"); // of the real German catalogue; -1: none
    QTest::addColumn<QByteArray>("bytes"); // then these

    // Each row writes the first keptBytes bytes of the real German catalogue followed by bytes.
    // For example, "cut in half" keeps 690 bytes and appends nothing, while "not a catalogue"
    // writes 4096 copies of one byte and none of the real file.
    QTest::newRow("empty") << 0 << QByteArray();
    QTest::newRow("not a catalogue") << -1 << QByteArray(4096, '\xA5');
    QTest::newRow("only the signature") << 16 << QByteArray();
    QTest::newRow("cut inside the first block") << 24 << QByteArray();
    QTest::newRow("cut in half") << 690 << QByteArray();
    QTest::newRow("first block too long") << 17 << QByteArray("\x7F\xFF\xFF\xFF", 4);
}

// A catalogue that QTranslator cannot read leaves the English texts, and the
// program runs.
void TestTranslations::brokenCatalogue()
{
    QFETCH(int, keptBytes);
    QFETCH(QByteArray, bytes);

    QFile real(catalogueFolder() + QStringLiteral("/orbin_de.qm"));
    QVERIFY2(real.open(QIODevice::ReadOnly), qPrintable(real.fileName()));
    QByteArray content = keptBytes < 0 ? QByteArray() : real.readAll().left(keptBytes);
    // If the real catalogue were shorter than keptBytes, left() would return less than asked. This
    // check makes sure each row writes the file it names.
    QVERIFY(keptBytes < 0 || content.size() == keptBytes);
    content += bytes;

    // The folder and the broken file last until the end of this function, after the child has
    // finished reading them.
    QTemporaryDir folder;
    QFile broken(folder.filePath(QStringLiteral("orbin_de.qm")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    QCOMPARE(broken.write(content), content.size());
    broken.close();

    // Only the broken German file is offered. Exit 0 together with the English texts means the
    // child ran and fell back.
    const ChildResult child = runLockWindow(QStringLiteral("de_DE.UTF-8"), QString(), folder.path());
    QVERIFY2(child.exitCode == 0, child.errors.constData());
    QCOMPARE(child.texts, English);
}

void TestTranslations::cataloguesCoverTheCode_data()
{
    QTest::addColumn<QString>("name");
    // The names have no suffix. They serve both for the Linguist file path and for loading the
    // compiled catalogue.
    QTest::newRow("German") << "orbin_de";
    QTest::newRow("Spanish") << "orbin_es";
    QTest::newRow("Brazilian Portuguese") << "orbin_pt_BR";
}

// Every text the code marks for translation, found by lupdate as a
// translator's update would find it, is in each Linguist file, finished, with
// its %1 and without an accelerator the English has not; nothing else is
// there; and the compiled catalogue translates each one.
void TestTranslations::cataloguesCoverTheCode()
{
    QFETCH(QString, name);

    QTemporaryDir work;
    const QString fromCode = work.filePath(QStringLiteral("code.ts"));
    const QString sources = qEnvironmentVariable("ORBIN_SOURCE_DIR");
    QProcess lupdate;
    // LUPDATE names the tool. It scans the source root and its windows folder and writes a fresh
    // code.ts into the temporary folder. "-locations none" keeps file positions out of the output.
    lupdate.start(qEnvironmentVariable("LUPDATE"),
                  {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                   QStringLiteral("-I"), sources, sources + QStringLiteral("/windows"),
                   QStringLiteral("-ts"), fromCode});
    QVERIFY2(lupdate.waitForFinished(60000) && lupdate.exitCode() == 0,
             lupdate.readAllStandardError().constData());
    const LinguistFile code = readLinguistFile(fromCode);
    QVERIFY2(code.error.isEmpty(), qPrintable(code.error));
    // This lower bound keeps a scan that found little or nothing from passing every comparison
    // below.
    QVERIFY(code.translations.size() >= 17);

    const LinguistFile shipped = readLinguistFile(sources + QStringLiteral("/resources/translations/")
                                                  + name + QStringLiteral(".ts"));
    QVERIFY2(shipped.error.isEmpty(), qPrintable(shipped.error));
    QCOMPARE(shipped.unfinished, QStringList());
    // QMap keys come out sorted, so this catches pairs that are missing from the catalogue as well
    // as pairs that are extra.
    QCOMPARE(shipped.translations.keys(), code.translations.keys());

    QTranslator compiled;
    QVERIFY(compiled.load(name, catalogueFolder()));
    const QRegularExpression placeholder(QStringLiteral("%\\d"));
    for (auto entry = shipped.translations.cbegin(); entry != shipped.translations.cend(); ++entry) {
        const QString &source = entry.key().second;
        const QString &translation = entry.value();
        const QString where = entry.key().first + QStringLiteral(": ") + source;
        // Confirms the compiled .qm agrees with the .ts file for every entry.
        QCOMPARE(compiled.translate(qPrintable(entry.key().first), qPrintable(source)), translation);
        // Counts %digit placeholders, '&' marks and a trailing space. For example, " * Offline * "
        // ends in a space, so its German text must end in one too.
        QVERIFY2(translation.count(placeholder) == source.count(placeholder), qPrintable(where));
        QVERIFY2(translation.count(u'&') == source.count(u'&'), qPrintable(where));
        QVERIFY2(translation.endsWith(u' ') == source.endsWith(u' '), qPrintable(where));
    }
}

int main(int argc, char *argv[])
{
    // Checked before any application object exists, because the child builds its own QApplication
    // and a process can have only one.
    if (argc == 2 && qstrcmp(argv[1], LockWindowMode) == 0)
        return showLockWindow(argc, argv);
    // A QCoreApplication is enough for the tests, and guidanceInEachLanguage installs its
    // translators on it.
    QCoreApplication application(argc, argv);
    TestTranslations test;
    // argc and argv are passed on, so QTest's command-line options still apply.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translations.moc"
