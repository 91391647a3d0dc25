/*
 * Styles wizard labels and builds the HTML templates for titles, reading the theme singleton
 * afresh on each call. setupThemeMedia passes each media entry that is set to setLabelMedia, which
 * decides between picture and text. Both templates take their colour from headerColorName.
 */
#include "widgets/wizardutils.h"

#include "config/theme.h"

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QVariant>

namespace Kiv::WizardUtils {

void setupErrorLabel(QLabel *errorLabel)
{
    errorLabel->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                             "background-color: #f2dede; color: #b94a48;"));
    errorLabel->setWordWrap(true);
    QSizePolicy policy = errorLabel->sizePolicy();
    // Without this the page's other widgets would shift whenever the error appears or goes.
    policy.setRetainSizeWhenHidden(true);
    errorLabel->setSizePolicy(policy);
    errorLabel->hide();
}

void dimHintLabel(QLabel *label)
{
    QPalette palette = label->palette();
    QColor color = palette.color(QPalette::Text);
    color.setAlpha(128);
    palette.setBrush(QPalette::Text, QBrush(color));
    label->setPalette(palette);
}

void setLabelMedia(const QVariant &media, QLabel *label)
{
    if (!label)
        return;

    // A variant that holds no picture yields a null pixmap and falls through to the text branch.
    const QPixmap pixmap = media.value<QPixmap>();
    if (!pixmap.isNull()) {
        label->setPixmap(pixmap);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        label->show();
        return;
    }

    const QString text = media.toString();
    if (text.isEmpty())
        return;
    label->setText(text);
    label->setTextFormat(Qt::RichText);
    label->show();
    label->setOpenExternalLinks(true);
}

void setupThemeMedia(QLabel *topLabel, QLabel *bottomLabel)
{
    // Hidden first because setLabelMedia only ever shows a label; one without media thus stays
    // hidden.
    topLabel->hide();
    bottomLabel->hide();
    const Theme *theme = Theme::instance();
    if (const QVariant top = theme->customMedia(0); !top.isNull())
        setLabelMedia(top, topLabel);
    if (const QVariant bottom = theme->customMedia(2); !bottom.isNull())
        setLabelMedia(bottom, bottomLabel);
}

namespace {
QString headerColorName()
{
    return Theme::instance()->wizardHeaderTitleColor().name(QColor::HexRgb);
}
} // namespace

// The colour goes in before "%1</font>" is appended, so the one %1 left is the caller's.
QString subtitleHtmlTemplate()
{
    // arg() replaces every occurrence of the lowest marker, so formatting the whole template at
    // once would use up the caller's %1 too.
    return QStringLiteral("<font color=\"%1\">").arg(headerColorName()) + QStringLiteral("%1</font>");
}

QString titleHtmlTemplate()
{
    return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(headerColorName()) + QStringLiteral("%1</font>");
}

} // namespace Kiv::WizardUtils
