/*
 * Finds the folder of translation catalogues, settles on one language and installs the translators
 * for it. Qt asks the translator installed last first, so the order of installation decides which
 * text wins: the English plural forms go in first and the chosen language's catalogues over them.
 * Without a catalogue folder nothing is installed and the answer is "C".
 */
#include "translationsetup.h"

#include "applicationlog.h"
#include "config/configfile.h"
#include "config/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace Kiv {

// For a program in /opt/app/bin the candidates are /opt/app/bin/../src/gui/, then
// /opt/app/bin/i18n/, then the installed data folder. The last one is returned without a check
// that it exists, so setupTranslations() tests the result. Each result ends in "/".
QString applicationTrPath()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString buildLocation = programDir + QStringLiteral("/../src/gui/");
    const QString besideProgram = programDir + QStringLiteral("/i18n/");
    if (QFileInfo(buildLocation).isDir()) {
        qCWarning(applicationLogCategory) << "Running from build location! Translations may be incomplete!";
        // The build writes the catalogues beside the program; the source-tree folder holds none.
        return QFileInfo(besideProgram).isDir() ? besideProgram : buildLocation;
    }
    if (QFileInfo(besideProgram).isDir())
        return besideProgram;
    // Installed: the catalogues live in the data folder of the program's prefix.
    return QDir::cleanPath(programDir + QLatin1Char('/') + QStringLiteral(VANDRA_I18NDIR_FROM_BINDIR))
        + QLatin1Char('/');
}

QString setupTranslations(QCoreApplication &app)
{
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    qCInfo(applicationLogCategory) << "System UI languages are:" << uiLanguages;

    // The first source that names a language wins, so the theme's locale counts only when the
    // configuration is empty, and the system's only when both are.
    QString language = ConfigFile().language();
    if (language.isEmpty())
        language = Theme::instance()->enforcedLocale();
    // Qt lists UI languages as "pt-BR" while the catalogue names use an underscore, so this
    // becomes "pt_BR".
    if (language.isEmpty() && !uiLanguages.isEmpty())
        language = QString(uiLanguages.first()).replace(QLatin1Char('-'), QLatin1Char('_'));
    if (language == QLatin1String("zh_Hans"))
        language = QStringLiteral("zh_CN");
    else if (language == QLatin1String("zh_Hant"))
        language = QStringLiteral("zh_TW");
    qCInfo(applicationLogCategory) << "selected application language:" << language;

    QString inUse = QStringLiteral("C");
    // The translators belong to the application, since Qt does not take ownership of an installed
    // translator and it must live as long as it is in use.
    auto translator = new QTranslator(&app);
    auto qtTranslator = new QTranslator(&app);
    auto qtkeychainTranslator = new QTranslator(&app);

    const QString trPath = applicationTrPath();
    if (!QFileInfo(trPath).isDir()) {
        qCWarning(applicationLogCategory)
            << trPath << "folder containing translations is missing. Impossible to load translations";
        return QStringLiteral("C");
    }

    // The source texts are English with "(s)" plurals and client_en holds their plural forms. Installed
    // first, it also serves the texts another language's catalogue (or a missing one) leaves in English.
    auto pluralTranslator = new QTranslator(&app);
    if (pluralTranslator->load(QStringLiteral("client_en"), trPath))
        QCoreApplication::installTranslator(pluralTranslator);

    const QString trFile = QStringLiteral("client_") + language;
    qCDebug(applicationLogCategory) << "trying to load" << language << "in" << trFile << "from" << trPath;
    // QTranslator::load() also tries shorter names, so "client_de_DE" can be served by
    // "client_de". English counts as found even without a catalogue, because the source texts are
    // already English.
    if (translator->load(trFile, trPath) || language.startsWith(QLatin1String("en"))) {
        qCInfo(applicationLogCategory) << "Using" << language << "translation";
        inUse = language;

        const QString qtTrPath = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        const QString qtTrFile = QStringLiteral("qt_") + language;
        const QString qtBaseTrFile = QStringLiteral("qtbase_") + language;
        // The chain stops at the first catalogue that loads; a further load() would replace its
        // contents. Qt's own folder is tried before the program's, and the "qt_" name before
        // "qtbase_".
        if (!qtTranslator->load(qtTrFile, qtTrPath) && !qtTranslator->load(qtTrFile, trPath)
            && !qtTranslator->load(qtBaseTrFile, qtTrPath) && !qtTranslator->load(qtBaseTrFile, trPath)) {
            qCDebug(applicationLogCategory) << "impossible to load Qt translation catalog" << qtBaseTrFile;
        }
        const QString qtkeychainTrFile = QStringLiteral("qtkeychain_") + language;
        if (!qtkeychainTranslator->load(qtkeychainTrFile, qtTrPath)
            && !qtkeychainTranslator->load(qtkeychainTrFile, trPath)) {
            qCDebug(applicationLogCategory) << "impossible to load QtKeychain translation catalog" << qtkeychainTrFile;
        }
        // A translator can be empty here, for instance for English without a catalogue or when no
        // Qt catalogue was found; those are not installed.
        for (QTranslator *t : {translator, qtTranslator, qtkeychainTranslator}) {
            if (!t->isEmpty())
                QCoreApplication::installTranslator(t);
        }
    } else {
        qCWarning(applicationLogCategory) << "translation catalog failed to load";
        qCDebug(applicationLogCategory) << "folder content" << QDir(trPath).entryList().join(QStringLiteral(", "));
    }

    return inUse;
}

} // namespace Kiv
