#include "settings/legalnotice.h"

#include "theme.h"

#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Kiv {

struct LegalNotice::Form
{
    QVBoxLayout *verticalLayout = nullptr;
    QLabel *header = nullptr;
    QLabel *notice = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QPushButton *closeButton = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("Kiv__LegalNotice"));
        dialog->resize(591, 360);

        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

        header = new QLabel(dialog);
        header->setObjectName(QStringLiteral("header"));
        QFont headerFont = header->font();
        headerFont.setPointSize(13);
        header->setFont(headerFont);
        header->setAlignment(Qt::AlignCenter);
        verticalLayout->addWidget(header);

        notice = new QLabel(dialog);
        notice->setObjectName(QStringLiteral("notice"));
        verticalLayout->addWidget(notice);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        closeButton = new QPushButton(dialog);
        closeButton->setObjectName(QStringLiteral("closeButton"));
        horizontalLayout->addWidget(closeButton);
        verticalLayout->addLayout(horizontalLayout);

        dialog->setWindowTitle(LegalNotice::tr("Legal notice"));
        header->setText(LegalNotice::tr("Legal notice"));
        notice->setText(LegalNotice::tr("TextLabel"));
        closeButton->setText(LegalNotice::tr("Close"));
    }
};

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
{
    _ui->setupUi(this);
    connect(_ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    applyPaletteColors();
}

LegalNotice::~LegalNotice() = default;

void LegalNotice::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        applyPaletteColors();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

void LegalNotice::applyPaletteColors()
{
    QString notice = tr("<p>Copyright 2017-2026 Corvane<br />"
                        "Copyright 2012-2023 Fenwold</p>");
    notice += tr("<p></p>");
    notice += QStringLiteral("<p>&nbsp;</p>");
    notice += Theme::instance()->aboutDetails();

    const QString text = Theme::instance()->replaceLinkColorStringBackgroundAware(notice);
    _ui->notice->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->notice->setText(text);
    _ui->notice->setWordWrap(true);
    _ui->notice->setOpenExternalLinks(true);
}

} // namespace Kiv
