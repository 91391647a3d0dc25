/*
 * Builds a non-modal dialog in code that ties one checkbox and one button to the global Logger and
 * the stored configuration. The constructor reads the saved logging switch, and each later toggle
 * writes it back before changing the running logger. The label and the Open folder button take the
 * path from the same Logger call, so they agree. Window geometry is restored at the end of
 * construction and saved on close.
 */
#include "settings/logbrowser.h"

#include "config/configfile.h"
#include "config/logger.h"
#include "widgets/guiutility.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace Kiv {

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setMinimumWidth(600);

    auto *mainLayout = new QVBoxLayout(this);

    auto *label = new QLabel(tr("The client can write debug logs to a temporary folder. These logs are very helpful "
                                "for diagnosing problems.\nSince log files can get large, the client will start a new "
                                "one for each sync run and compress older ones. It will also delete log files after a "
                                "couple of hours to avoid consuming too much disk space.\nIf enabled, logs will be "
                                "written to %1")
                                 .arg(Logger::instance()->temporaryFolderLogDirPath()),
        this);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    mainLayout->addWidget(label);

    auto *enableLoggingButton = new QCheckBox(tr("Enable logging to temporary folder"), this);
    enableLoggingButton->setObjectName(QStringLiteral("enableLoggingButton"));
    // Set before toggled is connected, so showing the stored value neither writes the
    // configuration again nor touches the logger.
    enableLoggingButton->setChecked(ConfigFile().automaticLogDir());
    connect(enableLoggingButton, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);
    mainLayout->addWidget(enableLoggingButton);

    auto *persistentLabel = new QLabel(tr("This setting persists across client restarts.\nNote that using any logging "
                                          "command line options will override this setting."),
        this);
    persistentLabel->setWordWrap(true);
    mainLayout->addWidget(persistentLabel);

    auto *openFolderButton = new QPushButton(tr("Open folder"), this);
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    connect(openFolderButton, &QPushButton::clicked, this, &LogBrowser::openLogFolder);
    mainLayout->addWidget(openFolderButton);

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttonBox->button(QDialogButtonBox::Close), &QPushButton::clicked, this, &QWidget::close);
    mainLayout->addStretch();
    mainLayout->addWidget(buttonBox);

    setLayout(mainLayout);
    setModal(false);

    // F12 closes the window while it is active; the action has no button, and its shortcut only
    // works once addAction attaches it to the dialog.
    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &QWidget::close);
    addAction(showLogWindow);

    Utility::restoreWindowGeometry(this);
    setWindowTitle(tr("Log Output"));
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::closeEvent(QCloseEvent *event)
{
    Utility::saveWindowGeometry(this);
    QDialog::closeEvent(event);
}

// Stores the choice first, so it is written whatever the logger is doing. When switching on, a
// logger that already writes to a file is left with that file; otherwise the temporary directory
// is set up before the next log file is entered.
void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);

    Logger *logger = Logger::instance();
    if (enabled) {
        if (!logger->isLoggingToFile()) {
            logger->setupTemporaryFolderLogDir();
            logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        }
    } else {
        logger->disableTemporaryFolderLogDir();
    }
}

void LogBrowser::openLogFolder()
{
    const QString path = Logger::instance()->temporaryFolderLogDirPath();
    // Logging may never have been enabled, so the folder is created before the desktop is asked to
    // show it; mkpath also succeeds when it already exists.
    QDir().mkpath(path);
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace Kiv
