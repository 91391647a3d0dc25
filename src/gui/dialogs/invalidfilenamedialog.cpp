/*
 * Offers a new name for a file whose name this system or the server rejects, and renames it where
 * it exists. Unless the file is local only, its permissions are fetched before the name field is
 * enabled. After Ok a chain of network requests runs, each started from the callback of the one
 * before: the new name must be absent on the server, then the old one is looked up. If the old
 * name is there the server moves the file, if it is not found the local file is renamed. Only a
 * successful rename closes the dialog.
 */
#include "dialogs/invalidfilenamedialog.h"

#include "ui_invalidfilenamedialog.h"

#include "filesystem.h"
#include "folders/filenamecharacters.h"
#include "folders/folder.h"
#include "network/lscoljob.h"
#include "network/movejob.h"
#include "network/propfindjob.h"
#include "remotepermissions.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcInvalidFilenameDialog, "corvane.gui.invalidfilenamedialog", QtInfoMsg)

namespace Kiv {

namespace {

// Returns 0 when there is no reply or no HTTP answer, as after a lost connection. Callers compare
// with 404, so such a failure never passes for "not found".
int httpStatus(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

// The folder must not be null and is kept as a raw pointer that later callbacks use, so it has to
// outlive the dialog.
InvalidFilenameDialog::InvalidFilenameDialog(AccountPtr account, Folder *folder, QString filePath,
    FileOrigin fileOrigin, RejectedBy rejectedBy, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::InvalidFilenameDialog>())
    , _account(std::move(account))
    , _folder(folder)
    , _filePath(std::move(filePath))
    , _fileOrigin(fileOrigin)
{
    const QFileInfo fileInfo(_filePath);
    // File names are appended directly, here and in accept, so this has to be empty or end in a
    // slash.
    _relativeDirectory = _folder->relativeDirectoryOf(_filePath);
    _relativeFilePath = _relativeDirectory + fileInfo.fileName();

    _ui->setupUi(this);
    QPushButton *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    ok->setText(tr("Rename file"));
    // Both labels can show text with file names or characters such as "<", which plain text keeps
    // from being read as markup.
    _ui->descriptionLabel->setTextFormat(Qt::PlainText);
    _ui->errorLabel->setTextFormat(Qt::PlainText);

    switch (rejectedBy) {
    case RejectedBy::ThisSystem:
        _ui->descriptionLabel->setText(tr("The file \"%1\" could not be synced because the name contains characters "
                                          "which are not allowed on this system.")
                                           .arg(_relativeFilePath));
        _ui->explanationLabel->setText(
            tr("The following characters are not allowed on the system: \\ / : ? * \"  < > | "
               "leading/trailing spaces"));
        break;
    case RejectedBy::Server: {
        _ui->descriptionLabel->setText(tr("The file \"%1\" could not be synced because the name contains characters "
                                          "which are not allowed on the server.")
                                           .arg(_relativeFilePath));
        const Capabilities &capabilities = _account->capabilities();
        QStringList lines;
        // A rule for which the server lists nothing gets no line. The entries are joined by
        // spaces, so "a" and "b" appear as "a b".
        auto addLine = [&lines](const QString &text, const QStringList &entries) {
            if (!entries.isEmpty())
                lines.append(text.arg(entries.join(QLatin1Char(' '))));
        };
        addLine(tr("The following characters are not allowed: %1"), capabilities.forbiddenFilenameCharacters());
        addLine(tr("The following basenames are not allowed: %1"), capabilities.forbiddenFilenameBasenames());
        addLine(tr("The following filenames are not allowed: %1"), capabilities.forbiddenFilenames());
        addLine(tr("The following file extensions are not allowed: %1"), capabilities.forbiddenFilenameExtensions());
        _ui->explanationLabel->setText(lines.join(QLatin1Char('\n')));
        break;
    }
    }

    // Filled before textChanged is connected, so setting the original name does not run the check
    // or enable Ok.
    _ui->filenameLineEdit->setText(fileInfo.fileName());

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &InvalidFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Shown while the permission request is under way; enableRenaming clears it, and a refusal
    // replaces it.
    _ui->errorLabel->setText(tr("Checking rename permissions …"));
    ok->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);

    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &InvalidFilenameDialog::checkNewFilename);

    // A file that exists only locally has no permissions on the server to ask for, so editing
    // starts at once.
    if (_fileOrigin == FileOrigin::LocalOnly)
        enableRenaming();
    else
        requestRenamePermission();
}

InvalidFilenameDialog::~InvalidFilenameDialog() = default;

// Builds the path the jobs take, relative to the account rather than the full DAV path. cleanPath
// collapses doubled slashes: "/Docs/" and "a//b.txt" give "/Docs/a/b.txt".
QString InvalidFilenameDialog::serverPathOf(const QString &relativePath) const
{
    return QDir::cleanPath(_folder->remotePathWithTrailingSlash() + relativePath);
}

void InvalidFilenameDialog::requestRenamePermission()
{
    auto *job = new PropfindJob(_account, serverPathOf(_relativeFilePath));
    job->setProperties({Dav::serverProperty("permissions"), Dav::serverProperty("is-mount-root")});
    // Success and failure meet in one method: success passes values and a null reply, failure
    // passes no values and the reply. The dialog is the context object, so a callback does not run
    // once it is destroyed.
    connect(job, &PropfindJob::result, this,
        [this](const QVariantMap &values) { applyRenamePermission(values, nullptr); });
    connect(job, &PropfindJob::finishedWithError, this,
        [this](QNetworkReply *reply) { applyRenamePermission({}, reply); });
    job->start();
}

// Returning early leaves the name field and Ok disabled, as the constructor set them. Reaching the
// end enables them.
void InvalidFilenameDialog::applyRenamePermission(const QVariantMap &values, QNetworkReply *reply)
{
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions
            = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::WildGuessMountedSubProperty, {});
        // Both rights are required, since the new name is applied on the server with a move
        // request.
        if (!permissions.hasPermission(RemotePermissions::CanRename)
            || !permissions.hasPermission(RemotePermissions::CanMove)) {
            _ui->errorLabel->setText(tr(
                "You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    }
    if (reply) {
        const int status = httpStatus(reply);
        // Not found means that the file has not reached the server, so no permission there stands
        // against a rename. Other errors leave the question open and stop here.
        if (status != 404) {
            _ui->errorLabel->setText(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
    }
    enableRenaming();
}

void InvalidFilenameDialog::enableRenaming()
{
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    _ui->filenameLineEdit->setEnabled(true);
    _ui->filenameLineEdit->selectAll();
    _ui->errorLabel->clear();
    // The original name did not pass through checkNewFilename, so its spaces are pointed out here.
    // This must follow the clear above, or the hint would be lost.
    showSpacesWarning(QFileInfo(_filePath).fileName());
}

// Returns whether it wrote a hint, so that checkNewFilename adds its own message only if the label
// is still free.
bool InvalidFilenameDialog::showSpacesWarning(const QString &name)
{
    const bool leading = name.startsWith(QLatin1Char(' '));
    const bool trailing = name.endsWith(QLatin1Char(' '));
    if (leading && trailing)
        _ui->errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _ui->errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _ui->errorLabel->setText(tr("Filename contains trailing spaces."));
    else
        return false;
    return true;
}

void InvalidFilenameDialog::checkNewFilename(const QString &text)
{
    const bool same = text == _relativeFilePath;
    const QList<QChar> illegal = illegalCharactersIn(text);
    const bool invalid = !illegal.isEmpty() || text.endsWith(QLatin1Char('.'));
    // A name of nothing but white space would rename the file onto its own folder.
    const bool empty = text.trimmed().isEmpty();
    const bool valid = !same && !invalid && !empty;

    _ui->errorLabel->clear();
    if (!showSpacesWarning(text) && !valid)
        _ui->errorLabel->setText(tr("Filename contains illegal characters: %1").arg(distinctCharactersText(illegal)));
    // Also turns Ok back on after checkExistingFileOnServer disabled it for a name already taken.
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(valid);
}

// Starts the chain of checks and leaves the dialog open. The trimmed name is what gets checked and
// used: "a/" and " b.txt " become "a/b.txt".
void InvalidFilenameDialog::accept()
{
    _newFilename = _relativeDirectory + _ui->filenameLineEdit->text().trimmed();
    checkExistingFileOnServer(_newFilename);
}

// Here a successful look-up is the bad case, as it means the name is taken, and a 404 error is the
// good one that moves on.
void InvalidFilenameDialog::checkExistingFileOnServer(const QString &newFilename)
{
    auto *job = new PropfindJob(_account, serverPathOf(newFilename));
    connect(job, &PropfindJob::result, this, [this] {
        _ui->errorLabel->setText(tr("Cannot rename file because a file with the same name does already exist on the "
                                    "server. Please pick another name."));
        // Ok stays off until the text changes, because the same name would meet the same file.
        _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, newFilename](QNetworkReply *reply) {
        // Only a definite "not found" frees the name: a failed look-up must not let the rename
        // land on a file that exists.
        if (httpStatus(reply) != 404) {
            _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
            return;
        }
        checkSourceOnServer(newFilename);
    });
    job->start();
}

// Looks at the server again instead of relying on the file origin, as the file may have been
// uploaded or removed while the dialog was open. The answer selects where the rename happens.
void InvalidFilenameDialog::checkSourceOnServer(const QString &newFilename)
{
    auto *job = new PropfindJob(_account, serverPathOf(_relativeFilePath));
    connect(job, &PropfindJob::result, this, [this, newFilename] { renameOnServer(newFilename); });
    // As before, only 404 counts as absent. Falling back to a local rename after a mere connection
    // error could act on a file the server does have.
    connect(job, &PropfindJob::finishedWithError, this, [this, newFilename](QNetworkReply *reply) {
        if (httpStatus(reply) != 404) {
            _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
            return;
        }
        renameLocally(newFilename);
    });
    job->start();
}

void InvalidFilenameDialog::renameOnServer(const QString &newFilename)
{
    // Unlike the source, the destination carries the path of the DAV URL. With "/dav/u", "/Docs/"
    // and "a/b.txt" it becomes "/dav/u/Docs/a/b.txt".
    const QString destination = QDir::cleanPath(
        _account->davUrl().path(QUrl::FullyDecoded) + _folder->remotePathWithTrailingSlash() + newFilename);
    auto *job = new MoveJob(_account, serverPathOf(_relativeFilePath), destination, this);
    // Never replace a file that appeared on the server since the check.
    job->setExtraHeaders({{"Overwrite", "F"}});
    connect(job, &MoveJob::finishedSignal, this, [this, job] {
        // If the destination has appeared meanwhile, the server refuses the move with an error
        // status, so that case ends in the message below as well.
        if (job->reply() && job->reply()->error() == QNetworkReply::NoError) {
            QDialog::accept();
            return;
        }
        _ui->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
    });
    job->start();
}

void InvalidFilenameDialog::renameLocally(const QString &newFilename)
{
    const QString root = _folder->canonicalLocalPath();
    QString error;
    // The root is joined to the names without a separator, so it has to end in a slash; cleanPath
    // removes a surplus one but cannot add one.
    if (FileSystem::rename(QDir::cleanPath(root + _relativeFilePath), QDir::cleanPath(root + newFilename), &error)) {
        QDialog::accept();
        return;
    }
    qCWarning(lcInvalidFilenameDialog) << "Local rename of" << _relativeFilePath << "failed:" << error;
    // The dialog stays open with the typed name, so the user can try again or choose another.
    _ui->errorLabel->setText(tr("Could not rename local file. %1").arg(error));
}

// Reports the original path to whoever listens. It neither renames the file nor closes the dialog
// by itself.
void InvalidFilenameDialog::useInvalidName()
{
    emit acceptedInvalidName(_filePath);
}

} // namespace Kiv
