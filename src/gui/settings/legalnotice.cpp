/*
 * Fills the legal notice label and rebuilds it whenever a palette, style or theme change may have
 * altered the background, so one method serves both the first display and later refreshes.
 */
#include "settings/legalnotice.h"

#include "ui_legalnotice.h"

#include "config/theme.h"

#include <QEvent>
#include <QPushButton>

namespace Kiv {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::LegalNotice>())
{
    _ui->setupUi(this);
    connect(_ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    applyPaletteColors();
}

// Defined here, where Ui::LegalNotice is a complete type, because the header only declares it and
// unique_ptr must be able to delete it.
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

    // Runs over the joined text, so links inside the about details are recoloured too.
    const QString text = Theme::instance()->replaceLinkColorStringBackgroundAware(notice);
    _ui->notice->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->notice->setText(text);
    _ui->notice->setWordWrap(true);
    _ui->notice->setOpenExternalLinks(true);
}

} // namespace Kiv
