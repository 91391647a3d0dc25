/*
 * Drives the dialog that asks for a new name after a letter-case clash. The constructor fills both
 * file groups, then leaves the name field and Ok disabled until the conflict solver says whether
 * renaming is allowed. From then on an edit of the name runs checkNewFilename, which switches Ok
 * on or off. Ok does not close the dialog: accept hands the name to the solver, and only its done
 * signal leads to onRenamed, which announces the new path and closes.
 */
#include "dialogs/caseclashfilenamedialog.h"

#include "ui_caseclashfilenamedialog.h"

#include "folders/filenamecharacters.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "utility.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPushButton>
#include <QSysInfo>
#include <QToolButton>
#include <QUrl>

// The threshold is info, so the qCDebug output below stays silent until logging rules enable this
// category.
Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "corvane.sync.caseclash.dialog", QtInfoMsg)

namespace Kiv {

// The folder must not be null, since the initializer list already reads its paths and journal. It
// is kept as a raw pointer and read again in onRenamed, so it has to outlive the dialog.
CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::CaseClashFilenameDialog>())
    , _conflictSolver(conflictFilePath, conflictTaggedPath, folder->remotePath(), folder->canonicalLocalPath(), account,
          folder->journal())
    , _account(account)
    , _folder(folder)
    , _filePath(conflictFilePath)
{
    const QFileInfo fileInfo(_filePath);
    // File names are appended to this directory without a separator, so it has to be empty or end
    // in a slash.
    _relativeDirectory = _folder->relativeDirectoryOf(_filePath);
    _relativeFilePath = _relativeDirectory + fileInfo.fileName();

    _ui->setupUi(this);
    QPushButton *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    ok->setText(tr("Rename file"));

    _ui->descriptionLabel->setText(tr("The file \"%1\" could not be synced because of a case clash conflict with an "
                                      "existing file on this system.")
                                       .arg(_relativeFilePath));
    _ui->explanationLabel->setText(tr("%1 does not support equal file names with only letter casing differences.")
                                       .arg(QSysInfo::prettyProductName()));
    // Set before textChanged is connected, so the prefilled name does not run checkNewFilename and
    // cannot enable Ok ahead of the solver's answer.
    _ui->filenameLineEdit->setText(fileInfo.fileName());

    // May be empty when no clashing entry is found; the local group then shows no name, no time
    // and a size of zero.
    const QString existingFile = caseClashConflictFile(_filePath);
    updateFileWidgetGroup(existingFile, tr("Open existing file"), _ui->localVersionFilename, _ui->localVersionLink,
        _ui->localVersionMtime, _ui->localVersionSize, _ui->localVersionButton);
    updateFileWidgetGroup(conflictTaggedPath, tr("Open clashing file"), _ui->remoteVersionFilename,
        _ui->remoteVersionLink, _ui->remoteVersionMtime, _ui->remoteVersionSize, _ui->remoteVersionButton);
    // Replaces the name taken from the tagged path, so the user sees the clashing name itself. It
    // must follow the call above, which sets the same label.
    _ui->remoteVersionFilename->setText(fileInfo.fileName());

    adjustSize();

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The path is captured by value, because existingFile is a local that is gone by the time the
    // button is clicked.
    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [existingFile] { QDesktopServices::openUrl(QUrl::fromLocalFile(existingFile)); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [conflictTaggedPath] { QDesktopServices::openUrl(QUrl::fromLocalFile(conflictTaggedPath)); });

    _ui->errorLabel->clear();
    // Both stay disabled until onAllowedToRenameChanged sees a positive answer.
    ok->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);

    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::checkNewFilename);
    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _ui->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this,
        &CaseClashFilenameDialog::onAllowedToRenameChanged);
    // Ok goes off after a failed attempt, while the text stays. Typing another valid name turns it
    // on again through checkNewFilename.
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this,
        [this] { _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false); });
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, &CaseClashFilenameDialog::onRenamed);

    // Comes after the connections, so an answer given within this very call is not lost.
    _conflictSolver.checkIfAllowedToRename();
}

CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

void CaseClashFilenameDialog::removeNoButton()
{
    // button() returns null when the box has no No button, which makes this harmless to call at
    // any time.
    if (QPushButton *no = _ui->buttonBox->button(QDialogButtonBox::No)) {
        _ui->buttonBox->removeButton(no);
        // removeButton only takes the button out of the box and clears its parent, so it has to be
        // deleted here.
        delete no;
    }
}

void CaseClashFilenameDialog::onAllowedToRenameChanged()
{
    // Removing first keeps repeated signals from adding a second No button.
    removeNoButton();
    if (_conflictSolver.allowedToRename()) {
        _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
        _ui->filenameLineEdit->setEnabled(true);
        _ui->filenameLineEdit->selectAll();
    } else {
        // A No button has the reject role family in Qt: a click emits rejected, which closes the
        // dialog without renaming.
        _ui->buttonBox->addButton(QDialogButtonBox::No);
    }
}

void CaseClashFilenameDialog::onRenamed()
{
    // _newFilename is relative to the folder, so the remote root goes in front: a root of "/Docs"
    // and "a/b.txt" give "/Docs/a/b.txt".
    emit successfulRename(Utility::trailingSlashPath(_folder->remotePath()) + _newFilename);
    // Calls the base class directly; the override in this class would start another rename.
    QDialog::accept();
}

void CaseClashFilenameDialog::accept()
{
    // Stored in a member because onRenamed needs it once the solver is done. White space at the
    // ends is cut off, so " b.txt " in directory "a/" becomes "a/b.txt".
    _newFilename = _relativeDirectory + _ui->filenameLineEdit->text().trimmed();
    _conflictSolver.solveConflict(_newFilename);
}

QString CaseClashFilenameDialog::caseClashConflictFile(const QString &filePath)
{
    const QFileInfo fileInfo(filePath);
    const QString fileName = fileInfo.fileName();
    // When the clashing path is a file, directories are passed over; when it is a directory,
    // entries of both kinds are compared.
    const bool isDirectory = FileSystem::isDir(fileInfo.absoluteFilePath());
    QDirIterator it(fileInfo.path(), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        qCDebug(lcCaseClashConflictDialog) << "visiting" << path;
        const QFileInfo entry = it.fileInfo();
        if (!isDirectory && entry.isDir())
            continue;
        const QString entryName = entry.fileName();
        // The second test leaves out exact matches, such as the file itself: for "photo.jpg",
        // "Photo.JPG" matches and "photo.jpg" does not.
        if (entryName.compare(fileName, Qt::CaseInsensitive) == 0 && entryName != fileName)
            return path;
    }
    return {};
}

void CaseClashFilenameDialog::updateFileWidgetGroup(const QString &filePath, const QString &linkText,
    QLabel *filenameLabel, QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    const QFileInfo info(filePath);
    const QString filename = info.fileName();
    const QString mtime = info.lastModified().toString(Qt::TextDate);
    // Two decimals with binary units: 1536 bytes show as 1.50 KiB in an English locale.
    const QString size = locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat);
    // The two-argument arg() fills both markers in one pass, so a percent sequence inside the URL
    // is not mistaken for a marker.
    const QString link = QStringLiteral("<a href=\"%1\">%2</a>")
                             .arg(Utility::escape(QUrl::fromLocalFile(filePath).toString()), linkText);

    static const QMimeDatabase mimeDatabase;
    // Uses _filePath rather than the filePath argument, so both groups get the same icon. Matching
    // by extension does not read the file's content.
    const QMimeType mime = mimeDatabase.mimeTypeForFile(_filePath, QMimeDatabase::MatchExtension);
    const QIcon icon = QIcon::hasThemeIcon(mime.iconName())
        ? QIcon::fromTheme(mime.iconName())
        : QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png"));

    qCDebug(lcCaseClashConflictDialog) << filePath << filename << mtime << size << link << mime.iconName();
    filenameLabel->setText(filename);
    mtimeLabel->setText(mtime);
    sizeLabel->setText(size);
    linkLabel->setText(link);
    button->setIcon(icon);
}

void CaseClashFilenameDialog::checkNewFilename(const QString &text)
{
    const bool same = text == _relativeFilePath;
    const QList<QChar> illegal = illegalCharactersIn(text);
    const bool invalid = !illegal.isEmpty() || text.endsWith(QLatin1Char('.'));
    // A name of nothing but white space would rename the file onto its own folder.
    const bool empty = text.trimmed().isEmpty();
    const bool valid = !same && !invalid && !empty;

    // This also wipes a message left by the solver, since it belonged to the previous name.
    _ui->errorLabel->clear();
    removeNoButton();

    const bool leading = text.startsWith(QLatin1Char(' '));
    const bool trailing = text.endsWith(QLatin1Char(' '));
    // The hints about spaces take precedence over the one about characters, as there is a single
    // label. Ok depends on valid alone, whichever text is shown.
    if (leading && trailing)
        _ui->errorLabel->setText(tr("Filename contains leading and trailing spaces."));
    else if (leading)
        _ui->errorLabel->setText(tr("Filename contains leading spaces."));
    else if (trailing)
        _ui->errorLabel->setText(tr("Filename contains trailing spaces."));
    else if (!valid)
        _ui->errorLabel->setText(tr("Filename contains illegal characters: %1").arg(distinctCharactersText(illegal)));

    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(valid);
}

} // namespace Kiv
