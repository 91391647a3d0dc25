#include "settings/foldercreationdialog.h"

#include "ui_foldercreationdialog.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>

namespace Kiv {

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::FolderCreationDialog>())
    , _destination(destination)
{
    _ui->setupUi(this);
    _ui->labelErrorMessage->setVisible(false);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    connect(_ui->newFolderNameEdit, &QLineEdit::textChanged, this,
        &FolderCreationDialog::slotNewFolderNameEditTextEdited);

    const QString baseName = QObject::tr("New folder");
    QString proposal = baseName;
    for (int suffix = 2; QFileInfo(fullPathFor(proposal)).isDir(); ++suffix)
        proposal = baseName + QStringLiteral(" (%1)").arg(suffix);
    _ui->newFolderNameEdit->setText(proposal);

    _ui->newFolderNameEdit->setFocus();
    _ui->newFolderNameEdit->selectAll();
}

FolderCreationDialog::~FolderCreationDialog() = default;

QString FolderCreationDialog::fullPathFor(const QString &name) const
{
    return _destination + QLatin1Char('/') + name;
}

void FolderCreationDialog::accept()
{
    const QString fullPath = fullPathFor(_ui->newFolderNameEdit->text());
    if (QFileInfo(fullPath).isDir()) {
        _ui->labelErrorMessage->setVisible(true);
        return;
    }

    if (QDir(_destination).mkdir(_ui->newFolderNameEdit->text())) {
        emit folderCreated(fullPath);
    } else {
        QMessageBox::critical(this, tr("Error"), tr("Could not create a folder! Check your write permissions."));
    }
    QDialog::accept();
}

void FolderCreationDialog::slotNewFolderNameEditTextEdited()
{
    const QString name = _ui->newFolderNameEdit->text();
    _ui->labelErrorMessage->setVisible(!name.isEmpty() && QFileInfo(fullPathFor(name)).isDir());
}

} // namespace Kiv
