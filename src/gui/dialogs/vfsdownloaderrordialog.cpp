#include "dialogs/vfsdownloaderrordialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kiv {

struct VfsDownloadErrorDialog::Form
{
    QLabel *descriptionLabel = nullptr;
    QLabel *explanationLabel = nullptr;
    QPushButton *moreDetailsButton = nullptr;
    QLabel *moreDetailsLabel = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        using D = VfsDownloadErrorDialog;
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__VfsDownloadErrorDialog"));
        dialog->resize(397, 155);
        dialog->setWindowTitle(D::tr("Download error"));
        auto *layout = new QVBoxLayout(dialog);
        auto plainLabel = [dialog](const QString &name, const QString &text) {
            auto *label = new QLabel(text, dialog);
            label->setObjectName(name);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(false);
            return label;
        };
        descriptionLabel = plainLabel(QStringLiteral("descriptionLabel"), D::tr("Error downloading"));
        layout->addWidget(descriptionLabel);
        explanationLabel = plainLabel(QStringLiteral("explanationLabel"), D::tr("could not be downloaded"));
        layout->addWidget(explanationLabel);
        moreDetailsButton = new QPushButton(D::tr("> More details"), dialog);
        moreDetailsButton->setObjectName(QStringLiteral("moreDetailsButton"));
        moreDetailsButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        layout->addWidget(moreDetailsButton);
        moreDetailsLabel = new QLabel(D::tr("More details"), dialog);
        moreDetailsLabel->setObjectName(QStringLiteral("moreDetailsLabel"));
        moreDetailsLabel->setWordWrap(true);
        layout->addWidget(moreDetailsLabel);
        buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        layout->addWidget(buttonBox);
        QObject::connect(moreDetailsButton, &QPushButton::clicked, moreDetailsLabel, &QWidget::show);
        QObject::connect(moreDetailsButton, &QPushButton::clicked, moreDetailsButton, &QWidget::hide);
    }
};

VfsDownloadErrorDialog::VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);
    _ui->descriptionLabel->setText(tr("Error downloading %1").arg(fileName));
    _ui->explanationLabel->setText(tr("%1 could not be downloaded.").arg(fileName));
    _ui->moreDetailsLabel->setText(errorMessage);
    _ui->moreDetailsLabel->setVisible(false);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

VfsDownloadErrorDialog::~VfsDownloadErrorDialog() = default;

} // namespace Kiv
