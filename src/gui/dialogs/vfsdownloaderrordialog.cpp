/*
 * Fills the labels once, in the constructor, and leaves the error text hidden at first; accepting
 * the button box closes the dialog.
 */
#include "dialogs/vfsdownloaderrordialog.h"

#include "ui_vfsdownloaderrordialog.h"

namespace Kiv {

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::VfsDownloadErrorDialog>())
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);
    _ui->descriptionLabel->setText(tr("Error downloading %1").arg(fileName));
    _ui->explanationLabel->setText(tr("%1 could not be downloaded.").arg(fileName));
    _ui->moreDetailsLabel->setText(errorMessage);
    _ui->moreDetailsLabel->setVisible(false);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

// Must stay in this source file, where the Ui class is complete and std::unique_ptr can delete it.
VfsDownloadErrorDialog::~VfsDownloadErrorDialog() = default;

} // namespace Kiv
