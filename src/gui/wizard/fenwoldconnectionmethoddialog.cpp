/*
 * Shows the failed address and turns each button into a result code handed to done().
 */
#include "fenwoldconnectionmethoddialog.h"

#include "ui_fenwoldconnectionmethoddialog.h"

#include "utility.h"

#include <QPushButton>
#include <QUrl>

namespace Kiv {

// CustomizeWindowHint turns off the default window decorations, so the title and the close button
// must be asked for explicitly.
FenwoldConnectionMethodDialog::FenwoldConnectionMethodDialog(QWidget *parent)
    : QDialog(parent,
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , _ui(std::make_unique<Ui::FenwoldConnectionMethodDialog>())
{
    _ui->setupUi(this);

    connect(_ui->btnNoTLS, &QPushButton::clicked, this, &FenwoldConnectionMethodDialog::returnNoTLS);
    connect(_ui->btnClientSideTLS, &QPushButton::clicked, this, &FenwoldConnectionMethodDialog::returnClientSideTLS);
    connect(_ui->btnBack, &QPushButton::clicked, this, &FenwoldConnectionMethodDialog::returnBack);
}

FenwoldConnectionMethodDialog::~FenwoldConnectionMethodDialog() = default;

void FenwoldConnectionMethodDialog::setUrl(const QUrl &url)
{
    // toDisplayString drops the password; the address is the user's input, so escape it.
    _ui->label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. "
                           "How do you wish to proceed?</p></body></html>")
                            .arg(Utility::escape(url.toDisplayString())));
}

// The code 1 equals QDialog::Accepted, so this choice also emits accepted(), while 2 and 3 emit
// only finished(). Callers should therefore compare the result code instead of relying on
// accepted() or rejected().
void FenwoldConnectionMethodDialog::returnNoTLS()
{
    done(NoTLS);
}

void FenwoldConnectionMethodDialog::returnClientSideTLS()
{
    done(ClientSideTLS);
}

void FenwoldConnectionMethodDialog::returnBack()
{
    done(Back);
}

} // namespace Kiv
