#include "addcertificatedialog.h"

#include "ui_addcertificatedialog.h"

#include <QFileDialog>
#include <QLineEdit>

namespace Kiv {

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::AddCertificateDialog>())
{
    // The form connects the browse button to on_pushButtonBrowseCertificate_clicked by name.
    _ui->setupUi(this);
    _ui->labelErrorCertif->setText(QString());
}

AddCertificateDialog::~AddCertificateDialog() = default;

void AddCertificateDialog::on_pushButtonBrowseCertificate_clicked()
{
    // An empty answer (cancelled) empties the field on purpose: the user withdrew the choice.
    const QString fileName = QFileDialog::getOpenFileName(this, tr("Select a certificate"), QString(),
        tr("Certificate files (*.p12 *.pfx)"));
    _ui->lineEditCertificatePath->setText(fileName);
}

QString AddCertificateDialog::certificatePath() const
{
    return _ui->lineEditCertificatePath->text();
}

QString AddCertificateDialog::certificatePassword() const
{
    return _ui->lineEditPWDCertificate->text();
}

void AddCertificateDialog::showErrorMessage(const QString &message)
{
    _ui->labelErrorCertif->setText(message);
}

void AddCertificateDialog::reset()
{
    _ui->labelErrorCertif->setText(QString());
    _ui->lineEditCertificatePath->setText(QString());
    _ui->lineEditPWDCertificate->setText(QString());
}

} // namespace Kiv
