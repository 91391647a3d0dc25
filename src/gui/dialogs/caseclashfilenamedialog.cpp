#include "dialogs/caseclashfilenamedialog.h"

#include "folders/filenamecharacters.h"
#include "filesystem.h"
#include "folders/folder.h"
#include "utility.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QPalette>
#include <QPushButton>
#include <QSysInfo>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcCaseClashConflictDialog, "corvane.sync.caseclash.dialog", QtInfoMsg)

namespace Kiv {

struct CaseClashFilenameDialog::Form
{
    QLabel *descriptionLabel = nullptr;
    QLabel *explanationLabel = nullptr;
    QLabel *label_2 = nullptr;
    QLabel *localVersionFilename = nullptr;
    QToolButton *localVersionButton = nullptr;
    QLabel *localVersionMtime = nullptr;
    QLabel *localVersionSize = nullptr;
    QLabel *localVersionLink = nullptr;
    QLabel *label_5 = nullptr;
    QLabel *remoteVersionFilename = nullptr;
    QToolButton *remoteVersionButton = nullptr;
    QLabel *remoteVersionMtime = nullptr;
    QLabel *remoteVersionSize = nullptr;
    QLabel *remoteVersionLink = nullptr;
    QLabel *label = nullptr;
    QLineEdit *filenameLineEdit = nullptr;
    QLabel *errorLabel = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    static QLabel *makeLabel(QDialog *dialog, const QString &name, const QString &text)
    {
        auto *l = new QLabel(text, dialog);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return l;
    }

    void setupUi(QDialog *dialog)
    {
        using D = CaseClashFilenameDialog;
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__CaseClashFilenameDialog"));
        dialog->setWindowTitle(D::tr("Case Clash Conflict"));
        auto *layout = new QVBoxLayout(dialog);

        descriptionLabel = makeLabel(dialog, QStringLiteral("descriptionLabel"),
            D::tr("The file could not be synced because it generates a case clash conflict with an existing file on "
                  "this system."));
        descriptionLabel->setWordWrap(true);
        layout->addWidget(descriptionLabel);
        explanationLabel = makeLabel(dialog, QStringLiteral("explanationLabel"), D::tr("Error"));
        layout->addWidget(explanationLabel);

        auto *columns = new QGridLayout;
        addColumn(dialog, columns, 0, QStringLiteral("label_2"), D::tr("Existing file"), D::tr("file A"),
            D::tr("Open existing file"), QStringLiteral("localVersion"), &label_2, &localVersionFilename,
            &localVersionButton, &localVersionMtime, &localVersionSize, &localVersionLink);
        addColumn(dialog, columns, 1, QStringLiteral("label_5"), D::tr("Case clashing file"), D::tr("file B"),
            D::tr("Open clashing file"), QStringLiteral("remoteVersion"), &label_5, &remoteVersionFilename,
            &remoteVersionButton, &remoteVersionMtime, &remoteVersionSize, &remoteVersionLink);
        layout->addLayout(columns);

        label = makeLabel(dialog, QStringLiteral("label"), D::tr("Please enter a new name for the clashing file:"));
        layout->addWidget(label);
        filenameLineEdit = new QLineEdit(dialog);
        filenameLineEdit->setObjectName(QStringLiteral("filenameLineEdit"));
        filenameLineEdit->setPlaceholderText(D::tr("New filename"));
        layout->addWidget(filenameLineEdit);
        errorLabel = makeLabel(dialog, QStringLiteral("errorLabel"), QString());
        QPalette palette = errorLabel->palette();
        palette.setColor(QPalette::Active, QPalette::WindowText, QColor(255, 0, 0, 200));
        palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor(255, 0, 0, 200));
        palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 115));
        errorLabel->setPalette(palette);
        layout->addWidget(errorLabel);
        buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        layout->addWidget(buttonBox);
    }

    static void addColumn(QDialog *dialog, QGridLayout *grid, int column, const QString &titleName,
        const QString &title, const QString &filename, const QString &linkText, const QString &prefix,
        QLabel **titleLabel, QLabel **filenameLabel, QToolButton **button, QLabel **mtime, QLabel **size,
        QLabel **link)
    {
        *titleLabel = makeLabel(dialog, titleName, title);
        grid->addWidget(*titleLabel, 0, column);
        *filenameLabel = makeLabel(dialog, prefix + QStringLiteral("Filename"), filename);
        grid->addWidget(*filenameLabel, 1, column);
        auto *row = new QHBoxLayout;
        *button = new QToolButton(dialog);
        (*button)->setObjectName(prefix + QStringLiteral("Button"));
        (*button)->setIconSize(QSize(64, 64));
        row->addWidget(*button, 0, Qt::AlignTop);
        auto *details = new QVBoxLayout;
        *mtime = makeLabel(dialog, prefix + QStringLiteral("Mtime"), CaseClashFilenameDialog::tr("today"));
        *size = makeLabel(dialog, prefix + QStringLiteral("Size"), CaseClashFilenameDialog::tr("0 byte"));
        *link = makeLabel(dialog, prefix + QStringLiteral("Link"), linkText);
        details->addWidget(*mtime);
        details->addWidget(*size);
        details->addWidget(*link);
        details->addStretch();
        row->addLayout(details);
        grid->addLayout(row, 2, column);
    }
};

CaseClashFilenameDialog::CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
    const QString &conflictTaggedPath, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
    , _conflictSolver(conflictFilePath, conflictTaggedPath, folder->remotePath(), folder->canonicalLocalPath(),
          account, folder->journal())
    , _account(account)
    , _folder(folder)
    , _filePath(conflictFilePath)
{
    const QFileInfo fileInfo(_filePath);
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
    _ui->filenameLineEdit->setText(fileInfo.fileName());

    const QString existingFile = caseClashConflictFile(_filePath);
    updateFileWidgetGroup(existingFile, tr("Open existing file"), _ui->localVersionFilename, _ui->localVersionLink,
        _ui->localVersionMtime, _ui->localVersionSize, _ui->localVersionButton);
    updateFileWidgetGroup(conflictTaggedPath, tr("Open clashing file"), _ui->remoteVersionFilename,
        _ui->remoteVersionLink, _ui->remoteVersionMtime, _ui->remoteVersionSize, _ui->remoteVersionButton);
    _ui->remoteVersionFilename->setText(fileInfo.fileName());

    adjustSize();

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &CaseClashFilenameDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [existingFile] { QDesktopServices::openUrl(QUrl::fromLocalFile(existingFile)); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [conflictTaggedPath] { QDesktopServices::openUrl(QUrl::fromLocalFile(conflictTaggedPath)); });

    _ui->errorLabel->clear();
    ok->setEnabled(false);
    _ui->filenameLineEdit->setEnabled(false);

    connect(_ui->filenameLineEdit, &QLineEdit::textChanged, this, &CaseClashFilenameDialog::checkNewFilename);
    connect(&_conflictSolver, &CaseClashConflictSolver::errorStringChanged, this,
        [this] { _ui->errorLabel->setText(_conflictSolver.errorString()); });
    connect(&_conflictSolver, &CaseClashConflictSolver::allowedToRenameChanged, this,
        &CaseClashFilenameDialog::onAllowedToRenameChanged);
    connect(&_conflictSolver, &CaseClashConflictSolver::failed, this,
        [this] { _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false); });
    connect(&_conflictSolver, &CaseClashConflictSolver::done, this, &CaseClashFilenameDialog::onRenamed);

    _conflictSolver.checkIfAllowedToRename();
}

CaseClashFilenameDialog::~CaseClashFilenameDialog() = default;

void CaseClashFilenameDialog::removeNoButton()
{
    if (QPushButton *no = _ui->buttonBox->button(QDialogButtonBox::No)) {
        _ui->buttonBox->removeButton(no);
        delete no;
    }
}

void CaseClashFilenameDialog::onAllowedToRenameChanged()
{
    removeNoButton();
    if (_conflictSolver.allowedToRename()) {
        _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
        _ui->filenameLineEdit->setEnabled(true);
        _ui->filenameLineEdit->selectAll();
    } else {
        _ui->buttonBox->addButton(QDialogButtonBox::No);
    }
}

void CaseClashFilenameDialog::onRenamed()
{
    emit successfulRename(Utility::trailingSlashPath(_folder->remotePath()) + _newFilename);
    QDialog::accept();
}

void CaseClashFilenameDialog::accept()
{
    _newFilename = _relativeDirectory + _ui->filenameLineEdit->text().trimmed();
    _conflictSolver.solveConflict(_newFilename);
}

QString CaseClashFilenameDialog::caseClashConflictFile(const QString &filePath)
{
    const QFileInfo fileInfo(filePath);
    const QString fileName = fileInfo.fileName();
    const bool isDirectory = FileSystem::isDir(fileInfo.absoluteFilePath());
    QDirIterator it(fileInfo.path(), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        qCDebug(lcCaseClashConflictDialog) << "visiting" << path;
        const QFileInfo entry = it.fileInfo();
        if (!isDirectory && entry.isDir())
            continue;
        const QString entryName = entry.fileName();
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
    const QString size = locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat);
    const QString link = QStringLiteral("<a href=\"%1\">%2</a>")
                             .arg(Utility::escape(QUrl::fromLocalFile(filePath).toString()), linkText);

    static const QMimeDatabase mimeDatabase;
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

    _ui->errorLabel->clear();
    removeNoButton();

    const bool leading = text.startsWith(QLatin1Char(' '));
    const bool trailing = text.endsWith(QLatin1Char(' '));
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
