#pragma once

#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWizardPage>

namespace Kiv {

/// The palette of the wizard's warning labels: light yellow, or dark olive in dark mode.
QPalette warningPalette(const QPalette &palette);

/// Base of the add-folder wizard's path pages.
class FormatWarningsWizardPage : public QWizardPage {
    Q_OBJECT

public:
    using QWizardPage::QWizardPage;

    /// One warning as it is; several as an HTML bullet list.
    QString joinWarnings(const QStringList &warnings) const;
};

} // namespace Kiv
