#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace Kiv {

/// Asks for the user name and password of a proxy that requires them.
class ProxyAuthDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);

    void setProxyAddress(const QString &address);
    QString username() const;
    QString password() const;
    /// Clears both fields and gives the user name the focus.
    void reset();

private:
    QLabel *_proxyAddress = nullptr;
    QLineEdit *_usernameEdit = nullptr;
    QLineEdit *_passwordEdit = nullptr;
};

} // namespace Kiv
