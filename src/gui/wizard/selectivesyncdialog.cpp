/*
 * Wraps the selective-sync widget in a dialog and forwards its results. The constructor starts the
 * listing at once; the getters ask the widget at the time of the call, so they can be read after
 * the dialog closes as long as the object exists.
 */
#include "selectivesyncdialog.h"

#include "selectivesyncwidget.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kiv {

SelectiveSyncDialog::SelectiveSyncDialog(const AccountPtr &account, const FolderMan *folderMan, const QString &folder,
    const QStringList &blackList, QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setWindowTitle(tr("Choose What to Sync"));
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, folderMan, this);
    layout->addWidget(_selectiveSync);

    auto *buttonBox = new QDialogButtonBox(Qt::Horizontal, this);
    _okButton = buttonBox->addButton(QDialogButtonBox::Ok);
    connect(_okButton, &QPushButton::clicked, this, &SelectiveSyncDialog::accept);
    QPushButton *cancelButton = buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttonBox);

    _selectiveSync->setFolderInfo(folder, folder, blackList);
}

void SelectiveSyncDialog::accept()
{
    QDialog::accept();
}

QStringList SelectiveSyncDialog::createBlackList() const
{
    return _selectiveSync->createBlackList();
}

// Not always the list passed in: a lone "/" is replaced by the listed folders once the listing
// arrives.
QStringList SelectiveSyncDialog::oldBlackList() const
{
    return _selectiveSync->oldBlackList();
}

// -1 means that the size is not known, for example before the tree has a top row.
qint64 SelectiveSyncDialog::estimatedSize() const
{
    return _selectiveSync->estimatedSize();
}

} // namespace Kiv
