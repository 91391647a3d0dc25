#include "dialogs/conflictdialog.h"

#include "dialogs/conflictsolver.h"
#include "utility.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace Kiv {

struct ConflictDialog::Form
{
    QLabel *conflictMessage = nullptr;
    QLabel *label = nullptr;
    QCheckBox *localVersionRadio = nullptr;
    QToolButton *localVersionButton = nullptr;
    QLabel *localVersionMtime = nullptr;
    QLabel *localVersionSize = nullptr;
    QLabel *localVersionLink = nullptr;
    QCheckBox *remoteVersionRadio = nullptr;
    QToolButton *remoteVersionButton = nullptr;
    QLabel *remoteVersionMtime = nullptr;
    QLabel *remoteVersionSize = nullptr;
    QLabel *remoteVersionLink = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__ConflictDialog"));
        dialog->setWindowTitle(ConflictDialog::tr("Sync Conflict"));
        auto *layout = new QVBoxLayout(dialog);

        conflictMessage = new QLabel(ConflictDialog::tr("Conflicting versions of %1."), dialog);
        conflictMessage->setObjectName(QStringLiteral("conflictMessage"));
        layout->addWidget(conflictMessage);

        label = new QLabel(ConflictDialog::tr("Which version of the file do you want to keep?<br/>If you select both "
                                              "versions, the local file will have a number added to its name."),
            dialog);
        label->setObjectName(QStringLiteral("label"));
        label->setTextFormat(Qt::RichText);
        layout->addWidget(label);

        auto *grid = new QGridLayout;
        grid->setHorizontalSpacing(16);
        grid->setVerticalSpacing(16);
        addColumn(dialog, grid, 0, ConflictDialog::tr("Local version"), ConflictDialog::tr("Open local version"),
            QStringLiteral("localVersion"), &localVersionRadio, &localVersionButton, &localVersionMtime,
            &localVersionSize, &localVersionLink);
        addColumn(dialog, grid, 1, ConflictDialog::tr("Server version"), ConflictDialog::tr("Open server version"),
            QStringLiteral("remoteVersion"), &remoteVersionRadio, &remoteVersionButton, &remoteVersionMtime,
            &remoteVersionSize, &remoteVersionLink);
        layout->addLayout(grid);

        buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        layout->addWidget(buttonBox);
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }

    static void addColumn(QDialog *dialog, QGridLayout *grid, int column, const QString &title, const QString &linkText,
        const QString &prefix, QCheckBox **radio, QToolButton **button, QLabel **mtime, QLabel **size, QLabel **link)
    {
        *radio = new QCheckBox(title, dialog);
        (*radio)->setObjectName(prefix + QStringLiteral("Radio"));
        grid->addWidget(*radio, 0, column);

        auto *row = new QHBoxLayout;
        *button = new QToolButton(dialog);
        (*button)->setObjectName(prefix + QStringLiteral("Button"));
        (*button)->setToolTip(ConflictDialog::tr("Click to open the file"));
        (*button)->setIconSize(QSize(64, 64));
        (*button)->setAutoRaise(true);
        row->addWidget(*button, 0, Qt::AlignTop);

        auto *details = new QVBoxLayout;
        details->setSpacing(0);
        *mtime = new QLabel(ConflictDialog::tr("today"), dialog);
        (*mtime)->setObjectName(prefix + QStringLiteral("Mtime"));
        *size = new QLabel(ConflictDialog::tr("0 byte"), dialog);
        (*size)->setObjectName(prefix + QStringLiteral("Size"));
        *link = new QLabel(QStringLiteral("<a href=\"%1\">") + linkText + QStringLiteral("</a>"), dialog);
        (*link)->setObjectName(prefix + QStringLiteral("Link"));
        (*link)->setOpenExternalLinks(true);
        details->addWidget(*mtime);
        details->addWidget(*size);
        details->addWidget(*link);
        details->addStretch();
        row->addLayout(details);
        grid->addLayout(row, 1, column);
    }
};

ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
    , _solver(new ConflictSolver(this))
{
    _ui->setupUi(this);

    QFont font = _ui->conflictMessage->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _ui->conflictMessage->setFont(font);

    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));
    _ui->conflictMessage->setTextFormat(Qt::PlainText);

    connect(_ui->localVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::refreshAcceptButton);
    connect(_ui->remoteVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::refreshAcceptButton);
    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->localVersionFilename())); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->remoteVersionFilename())); });
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::refreshVersionGroups);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::refreshVersionGroups);
}

ConflictDialog::~ConflictDialog() = default;

void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    if (_baseFilename == baseFilename)
        return;
    _baseFilename = baseFilename;
    _ui->conflictMessage->setText(tr("Conflicting versions of %1.").arg(_baseFilename));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

void ConflictDialog::accept()
{
    const bool keepLocal = _ui->localVersionRadio->isChecked();
    const bool keepRemote = _ui->remoteVersionRadio->isChecked();
    ConflictSolver::Solution solution;
    if (keepLocal && keepRemote)
        solution = ConflictSolver::KeepBothVersions;
    else if (keepLocal)
        solution = ConflictSolver::KeepLocalVersion;
    else if (keepRemote)
        solution = ConflictSolver::KeepRemoteVersion;
    else
        return;

    if (_solver->executeSolution(solution))
        QDialog::accept();
}

void ConflictDialog::refreshAcceptButton()
{
    const bool keepLocal = _ui->localVersionRadio->isChecked();
    const bool keepRemote = _ui->remoteVersionRadio->isChecked();
    QPushButton *ok = _ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    if (keepLocal && keepRemote)
        ok->setText(tr("Keep both versions"));
    else if (keepLocal)
        ok->setText(tr("Keep local version"));
    else if (keepRemote)
        ok->setText(tr("Keep server version"));
    else
        ok->setText(tr("Keep selected version"));
}

void ConflictDialog::refreshVersionGroups()
{
    fillVersionGroup(_solver->localVersionFilename(), _ui->localVersionLink, tr("Open local version"),
        _ui->localVersionMtime, _ui->localVersionSize, _ui->localVersionButton);
    fillVersionGroup(_solver->remoteVersionFilename(), _ui->remoteVersionLink, tr("Open server version"),
        _ui->remoteVersionMtime, _ui->remoteVersionSize, _ui->remoteVersionButton);

    const QDateTime localMtime = QFileInfo(_solver->localVersionFilename()).lastModified();
    const QDateTime remoteMtime = QFileInfo(_solver->remoteVersionFilename()).lastModified();
    auto setBold = [](QLabel *label, bool bold) {
        QFont font = label->font();
        font.setWeight(bold ? QFont::Bold : QFont::Normal);
        label->setFont(font);
    };
    setBold(_ui->localVersionMtime, localMtime > remoteMtime);
    setBold(_ui->remoteVersionMtime, remoteMtime > localMtime);
}

void ConflictDialog::fillVersionGroup(const QString &filePath, QLabel *linkLabel, const QString &linkText,
    QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    const QFileInfo info(filePath);
    linkLabel->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                           .arg(Utility::escape(QUrl::fromLocalFile(filePath).toString()), linkText));
    mtimeLabel->setText(info.lastModified().toString(Qt::TextDate));
    sizeLabel->setText(locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat));

    static const QMimeDatabase mimeDatabase;
    const QMimeType mime = mimeDatabase.mimeTypeForFile(filePath);
    if (QIcon::hasThemeIcon(mime.iconName()))
        button->setIcon(QIcon::fromTheme(mime.iconName()));
    else
        button->setIcon(QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")));
}

} // namespace Kiv
