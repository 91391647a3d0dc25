/*
 * Wraps the generated form: setters fill in the address and the refusal notice, and username() and
 * password() return the text exactly as typed.
 */
#include "accounts/proxyauthdialog.h"

#include "ui_proxyauthdialog.h"

namespace Kiv {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::ProxyAuthDialog>())
{
    _ui->setupUi(this);
    _ui->refusedLabel->hide();
}

ProxyAuthDialog::~ProxyAuthDialog() = default;

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    _ui->proxyAddress->setText(address);
}

void ProxyAuthDialog::setRefused(bool refused)
{
    _ui->refusedLabel->setVisible(refused);
}

QString ProxyAuthDialog::username() const
{
    return _ui->usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return _ui->passwordEdit->text();
}

void ProxyAuthDialog::reset()
{
    // The address and the refusal notice stay as they were; set them separately for each question.
    _ui->usernameEdit->setFocus();
    _ui->usernameEdit->clear();
    _ui->passwordEdit->clear();
}

} // namespace Kiv
