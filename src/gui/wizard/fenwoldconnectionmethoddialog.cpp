#include "fenwoldconnectionmethoddialog.h"

#include "utility.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace Kiv {

struct FenwoldConnectionMethodDialog::Form
{
    QLabel *label = nullptr;
    QPushButton *btnBack = nullptr;
    QPushButton *btnNoTLS = nullptr;
    QPushButton *btnClientSideTLS = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__FenwoldConnectionMethodDialog"));
        dialog->resize(367, 208);
        dialog->setModal(true);

        auto *outerGrid = new QGridLayout(dialog);
        outerGrid->setObjectName(QStringLiteral("gridLayout_2"));
        auto *grid = new QGridLayout;
        grid->setObjectName(QStringLiteral("gridLayout"));
        grid->setContentsMargins(9, 9, 9, 9);

        label = new QLabel(dialog);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        grid->addWidget(label, 0, 0);

        auto *buttons = new QVBoxLayout;
        buttons->setObjectName(QStringLiteral("verticalLayout"));
        btnBack = new QPushButton(dialog);
        btnBack->setObjectName(QStringLiteral("btnBack"));
        buttons->addWidget(btnBack);
        btnNoTLS = new QPushButton(dialog);
        btnNoTLS->setObjectName(QStringLiteral("btnNoTLS"));
        buttons->addWidget(btnNoTLS);
        btnClientSideTLS = new QPushButton(dialog);
        btnClientSideTLS->setObjectName(QStringLiteral("btnClientSideTLS"));
        buttons->addWidget(btnClientSideTLS);
        grid->addLayout(buttons, 1, 0);

        outerGrid->addLayout(grid, 0, 0);

        dialog->setWindowTitle(FenwoldConnectionMethodDialog::tr("Connection failed"));
        label->setText(FenwoldConnectionMethodDialog::tr("<html><head/><body><p>Failed to connect to the secure server "
                                                         "address specified. How do you wish to proceed?</p></body></html>"));
        btnBack->setText(FenwoldConnectionMethodDialog::tr("Select a different URL"));
        btnNoTLS->setText(FenwoldConnectionMethodDialog::tr("Retry unencrypted over HTTP (insecure)"));
        btnClientSideTLS->setText(FenwoldConnectionMethodDialog::tr("Configure client-side TLS certificate"));
    }
};

FenwoldConnectionMethodDialog::FenwoldConnectionMethodDialog(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
              | Qt::MSWindowsFixedSizeDialogHint)
    , _ui(std::make_unique<Form>())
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
