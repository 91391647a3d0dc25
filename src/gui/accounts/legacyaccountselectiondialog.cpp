/*
 * Fills a dialog with one ticked box per account and reports which boxes are still ticked. The
 * constructor stores each box under its account id, and selectedAccounts() reads the live boxes,
 * so call it while the dialog exists. It does not look at whether the user accepted or cancelled;
 * the caller has to check the dialog's result first.
 */
#include "accounts/legacyaccountselectiondialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace Kiv {

LegacyAccountSelectionDialog::LegacyAccountSelectionDialog(const QList<QPair<QString, QString>> &accounts,
    QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Legacy import"));

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Select the accounts to import from the legacy configuration:"), this));

    for (const auto &[id, label] : accounts) {
        auto *checkBox = new QCheckBox(label, this);
        checkBox->setChecked(true);
        layout->addWidget(checkBox);
        _checkboxes.insert(id, checkBox);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QStringList LegacyAccountSelectionDialog::selectedAccounts() const
{
    QStringList selected;
    // QMap iterates by key and ids compare as text, so ids "2" and "10" come back as "10", "2".
    for (auto it = _checkboxes.cbegin(); it != _checkboxes.cend(); ++it) {
        if (it.value()->isChecked())
            selected.append(it.key());
    }
    return selected;
}

} // namespace Kiv
