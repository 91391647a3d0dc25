/*
 * Lets the user pick which of two conflicting versions of a file to keep. The paths live in the
 * ConflictSolver, not here: the setters pass them on, and its change signals make
 * refreshVersionGroups redraw both sides. The two check boxes decide the label and state of Ok,
 * and accept turns them into one of the solver's solutions. The dialog closes only when the solver
 * reports success, so a declined deletion or a failed rename leaves it open for another choice.
 */
#include "dialogs/conflictdialog.h"

#include "ui_conflictdialog.h"

#include "dialogs/conflictsolver.h"
#include "utility.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

namespace Kiv {

// The solver is a child object of the dialog, which therefore deletes it and also serves as parent
// of its message boxes.
ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::ConflictDialog>())
    , _solver(new ConflictSolver(this))
{
    _ui->setupUi(this);

    QFont font = _ui->conflictMessage->font();
    // One and a half times the current size: 10 points become 15.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _ui->conflictMessage->setFont(font);

    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));
    // The message contains a file name, and plain text keeps a name with markup characters from
    // being rendered as rich text.
    _ui->conflictMessage->setTextFormat(Qt::PlainText);

    // Both boxes may be checked together, which means keeping both versions, so each one triggers
    // the same full evaluation.
    connect(_ui->localVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::refreshAcceptButton);
    connect(_ui->remoteVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::refreshAcceptButton);
    // The path is asked of the solver at click time, so the button follows later changes of the
    // file name.
    connect(_ui->localVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->localVersionFilename())); });
    connect(_ui->remoteVersionButton, &QToolButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(_solver->remoteVersionFilename())); });
    // Either signal redraws both sides, because the bold time stamp depends on comparing the two
    // files. After the first setter the other path may still be empty.
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::refreshVersionGroups);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::refreshVersionGroups);
}

ConflictDialog::~ConflictDialog() = default;

void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    // An unchanged name returns early, so the message label is first filled when a non-empty name
    // arrives.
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

// Maps the two boxes to a solution. With neither checked it returns without closing, which also
// covers a call that does not come from the Ok button.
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

    // False covers a refused confirmation as well as a failed file operation; the dialog then
    // stays open with the selection intact.
    if (_solver->executeSolution(solution))
        QDialog::accept();
}

// Evaluates the same four combinations as accept, so the label names what accept will do. Keep the
// two in step when a choice is added.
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
    // Bold marks the newer version. Both comparisons are strict, so equal times leave both labels
    // in normal weight.
    setBold(_ui->localVersionMtime, localMtime > remoteMtime);
    setBold(_ui->remoteVersionMtime, remoteMtime > localMtime);
}

void ConflictDialog::fillVersionGroup(const QString &filePath, QLabel *linkLabel, const QString &linkText,
    QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const
{
    // A path that does not exist yields an empty time and a size of zero rather than an error.
    const QFileInfo info(filePath);
    linkLabel->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                           .arg(Utility::escape(QUrl::fromLocalFile(filePath).toString()), linkText));
    mtimeLabel->setText(info.lastModified().toString(Qt::TextDate));
    sizeLabel->setText(locale().formattedDataSize(info.size(), 2, QLocale::DataSizeIecFormat));

    // Static, so the database object is created once and shared by later calls.
    static const QMimeDatabase mimeDatabase;
    // Without a match mode Qt uses its default detection, which may look at the content as well as
    // the name.
    const QMimeType mime = mimeDatabase.mimeTypeForFile(filePath);
    if (QIcon::hasThemeIcon(mime.iconName()))
        button->setIcon(QIcon::fromTheme(mime.iconName()));
    else
        button->setIcon(QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png")));
}

} // namespace Kiv
