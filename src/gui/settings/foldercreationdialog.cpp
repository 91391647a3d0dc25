#include "settings/foldercreationdialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace Kiv {

struct FolderCreationDialog::Form
{
    QLineEdit *newFolderNameEdit = nullptr;
    QLabel *labelErrorMessage = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__FolderCreationDialog"));
        dialog->resize(355, 138);

        newFolderNameEdit = new QLineEdit(dialog);
        newFolderNameEdit->setObjectName(QStringLiteral("newFolderNameEdit"));
        newFolderNameEdit->setGeometry(QRect(10, 20, 335, 28));

        labelErrorMessage = new QLabel(dialog);
        labelErrorMessage->setObjectName(QStringLiteral("labelErrorMessage"));
        labelErrorMessage->setGeometry(QRect(10, 55, 335, 20));
        labelErrorMessage->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0)"));

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setGeometry(QRect(10, 95, 335, 32));
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);

        dialog->setWindowTitle(FolderCreationDialog::tr("Create new folder"));
        newFolderNameEdit->setPlaceholderText(FolderCreationDialog::tr("Enter folder name"));
        labelErrorMessage->setText(FolderCreationDialog::tr("Folder already exists"));

        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }
};

FolderCreationDialog::FolderCreationDialog(const QString &destination, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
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
