#pragma once

#include <QDialog>

#include <memory>

namespace Kiv {

namespace Ui {
class ProxyAuthDialog;
}

/// Asks for the user name and password of a proxy that requires them.
class ProxyAuthDialog : public QDialog {
    Q_OBJECT

public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    void setProxyAddress(const QString &address);
    /// Says (or no longer says) that the proxy refused the user name and password given before.
    void setRefused(bool refused);
    QString username() const;
    QString password() const;
    /// Clears both fields and gives the user name the focus.
    void reset();

private:
    std::unique_ptr<Ui::ProxyAuthDialog> _ui;
};

} // namespace Kiv
