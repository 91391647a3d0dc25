#pragma once

#include <QDialog>

#include <memory>

class QUrl;

namespace Kiv {

namespace Ui {
class FenwoldConnectionMethodDialog;
}

/// Asks what to do after a secure connection to the server failed. It only reports the choice
/// through its result code (see Result); the caller carries it out.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldConnectionMethodDialog : public QDialog {
    Q_OBJECT

public:
    enum Result {
        Closed = 0, // rejected: close button or Escape
        NoTLS = 1, // retry the address over plain HTTP
        ClientSideTLS = 2, // configure a client certificate
        Back = 3, // choose another address
    };
    Q_ENUM(Result)

    explicit FenwoldConnectionMethodDialog(QWidget *parent = nullptr);
    ~FenwoldConnectionMethodDialog() override;

    /// Names the address that failed in the message; a password in it is never shown.
    void setUrl(const QUrl &url);

public slots:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    std::unique_ptr<Ui::FenwoldConnectionMethodDialog> _ui;
};

} // namespace Kiv
