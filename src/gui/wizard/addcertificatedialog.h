#pragma once

#include <QDialog>

#include <memory>

namespace Kiv {

namespace Ui {
class AddCertificateDialog;
}

/// Asks for a PKCS#12 client certificate bundle (path and password). The dialog checks nothing: the
/// caller reads certificatePath() and certificatePassword() when it is accepted, imports the bundle,
/// and on failure calls showErrorMessage and shows the dialog again. Cancel only hides it; the fields
/// stay until reset().
class AddCertificateDialog : public QDialog {
    Q_OBJECT

public:
    explicit AddCertificateDialog(QWidget *parent = nullptr);
    ~AddCertificateDialog() override;

    QString certificatePath() const;
    QString certificatePassword() const;
    void showErrorMessage(const QString &message);
    /// Empties the error line, the path and the password.
    void reset();

private slots:
    void on_pushButtonBrowseCertificate_clicked();

private:
    std::unique_ptr<Ui::AddCertificateDialog> _ui;
};

} // namespace Kiv
