#include "addcertificatedialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Kiv {

struct AddCertificateDialog::Form
{
    QLabel *labelErrorMessage = nullptr;
    QLabel *labelCertificateFile = nullptr;
    QLineEdit *lineEditCertificatePath = nullptr;
    QPushButton *pushButtonBrowseCertificate = nullptr;
    QLabel *labelPWDCertificate = nullptr;
    QLineEdit *lineEditPWDCertificate = nullptr;
    QLabel *label = nullptr;
    QLabel *labelErrorCertif = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__AddCertificateDialog"));
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->resize(478, 225);

        auto *verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

        labelErrorMessage = new QLabel(dialog);
        labelErrorMessage->setObjectName(QStringLiteral("labelErrorMessage"));
        labelErrorMessage->setWordWrap(true);
        verticalLayout->addWidget(labelErrorMessage);

        auto *formLayout = new QFormLayout;
        formLayout->setObjectName(QStringLiteral("formLayout"));
        labelCertificateFile = new QLabel(dialog);
        labelCertificateFile->setObjectName(QStringLiteral("labelCertificateFile"));
        auto *horizontalLayout = new QHBoxLayout;
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        lineEditCertificatePath = new QLineEdit(dialog);
        lineEditCertificatePath->setObjectName(QStringLiteral("lineEditCertificatePath"));
        horizontalLayout->addWidget(lineEditCertificatePath);
        pushButtonBrowseCertificate = new QPushButton(dialog);
        pushButtonBrowseCertificate->setObjectName(QStringLiteral("pushButtonBrowseCertificate"));
        horizontalLayout->addWidget(pushButtonBrowseCertificate);
        formLayout->addRow(labelCertificateFile, horizontalLayout);

        labelPWDCertificate = new QLabel(dialog);
        labelPWDCertificate->setObjectName(QStringLiteral("labelPWDCertificate"));
        lineEditPWDCertificate = new QLineEdit(dialog);
        lineEditPWDCertificate->setObjectName(QStringLiteral("lineEditPWDCertificate"));
        lineEditPWDCertificate->setEchoMode(QLineEdit::Password);
        formLayout->addRow(labelPWDCertificate, lineEditPWDCertificate);
        verticalLayout->addLayout(formLayout);

        label = new QLabel(dialog);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(true);
        verticalLayout->addWidget(label);

        labelErrorCertif = new QLabel(dialog);
        labelErrorCertif->setObjectName(QStringLiteral("labelErrorCertif"));
        labelErrorCertif->setWordWrap(true);
        QPalette palette;
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setBrush(group, QPalette::WindowText, QBrush(QColor(255, 0, 0), Qt::SolidPattern));
            palette.setBrush(group, QPalette::Text, QBrush(QColor(231, 23, 12), Qt::SolidPattern));
        }
        palette.setBrush(QPalette::Disabled, QPalette::WindowText, QBrush(QColor(119, 120, 120), Qt::SolidPattern));
        palette.setBrush(QPalette::Disabled, QPalette::Text, QBrush(QColor(127, 127, 127), Qt::SolidPattern));
        labelErrorCertif->setPalette(palette);
        verticalLayout->addWidget(labelErrorCertif);

        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        verticalLayout->addWidget(buttonBox);

        dialog->setWindowTitle(AddCertificateDialog::tr("SSL client certificate authentication"));
        labelErrorMessage->setText(AddCertificateDialog::tr("This server probably requires a SSL client certificate."));
        labelCertificateFile->setText(AddCertificateDialog::tr("Certificate & Key (pkcs12):"));
        pushButtonBrowseCertificate->setText(AddCertificateDialog::tr("Browse …"));
        labelPWDCertificate->setText(AddCertificateDialog::tr("Certificate password:"));
        label->setText(AddCertificateDialog::tr("An encrypted pkcs12 bundle is strongly recommended as a copy will be "
                                                "stored in the configuration file."));

        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }
};

AddCertificateDialog::AddCertificateDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
{
    _ui->setupUi(this);
    connect(_ui->pushButtonBrowseCertificate, &QPushButton::clicked, this,
        &AddCertificateDialog::on_pushButtonBrowseCertificate_clicked);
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
