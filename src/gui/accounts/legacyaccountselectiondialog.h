#pragma once

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

class QCheckBox;

namespace Kiv {

/// Lets the user choose which accounts of an older client's configuration to import: one check box
/// per account, all checked at first.
class LegacyAccountSelectionDialog : public QDialog {
    Q_OBJECT

public:
    /// `accounts` are (account id, label) pairs in the order in which they are shown.
    explicit LegacyAccountSelectionDialog(const QList<QPair<QString, QString>> &accounts, QWidget *parent = nullptr);

    /// The ids of the checked accounts, in ascending id order.
    QStringList selectedAccounts() const;

private:
    // Refers to check boxes owned by the widget tree. A repeated id keeps only its last box here.
    QMap<QString, QCheckBox *> _checkboxes;
};

} // namespace Kiv
