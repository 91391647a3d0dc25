#include "accounts/proxyauthdialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace Kiv {

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("Kiv__ProxyAuthDialog"));
    resize(351, 141);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setWindowTitle(tr("Proxy authentication required"));

    auto *gridLayout = new QGridLayout(this);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    auto *label = new QLabel(tr("The proxy server needs a username and password."), this);
    label->setObjectName(QStringLiteral("label"));
    gridLayout->addWidget(label, 0, 0, 1, 2);

    auto *label4 = new QLabel(tr("Proxy:"), this);
    label4->setObjectName(QStringLiteral("label_4"));
    gridLayout->addWidget(label4, 2, 0);
    _proxyAddress = new QLabel(this);
    _proxyAddress->setObjectName(QStringLiteral("proxyAddress"));
    _proxyAddress->setTextFormat(Qt::PlainText);
    gridLayout->addWidget(_proxyAddress, 2, 1);

    auto *label2 = new QLabel(tr("Username:"), this);
    label2->setObjectName(QStringLiteral("label_2"));
    gridLayout->addWidget(label2, 3, 0);
    _usernameEdit = new QLineEdit(this);
    _usernameEdit->setObjectName(QStringLiteral("usernameEdit"));
    gridLayout->addWidget(_usernameEdit, 3, 1);

    auto *label3 = new QLabel(tr("Password:"), this);
    label3->setObjectName(QStringLiteral("label_3"));
    gridLayout->addWidget(label3, 4, 0);
    _passwordEdit = new QLineEdit(this);
    _passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    _passwordEdit->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(_passwordEdit, 4, 1);

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    gridLayout->addWidget(buttonBox, 5, 0, 1, 2);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ProxyAuthDialog::setProxyAddress(const QString &address)
{
    _proxyAddress->setText(address);
}

QString ProxyAuthDialog::username() const
{
    return _usernameEdit->text();
}

QString ProxyAuthDialog::password() const
{
    return _passwordEdit->text();
}

void ProxyAuthDialog::reset()
{
    _usernameEdit->setFocus();
    _usernameEdit->clear();
    _passwordEdit->clear();
}

} // namespace Kiv
