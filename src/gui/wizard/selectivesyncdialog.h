#pragma once

#include <QDialog>
#include <QSharedPointer>
#include <QStringList>

class QPushButton;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;
class FolderMan;
class SelectiveSyncWidget;

/// "Choose What to Sync": the selective-sync tree of one remote folder with OK and Cancel. Accepting
/// writes nothing; the caller reads the results afterwards.
class SelectiveSyncDialog : public QDialog {
    Q_OBJECT

public:
    /// `folder` is the remote folder to list and also the top item's label ("/" for the root);
    /// `folderMan` as for SelectiveSyncWidget.
    SelectiveSyncDialog(const AccountPtr &account, const FolderMan *folderMan, const QString &folder,
        const QStringList &blackList, QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    QStringList createBlackList() const;
    QStringList oldBlackList() const;
    qint64 estimatedSize() const;
    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSync; }

    void accept() override;

private:
    SelectiveSyncWidget *_selectiveSync = nullptr;
    QPushButton *_okButton = nullptr;
};

} // namespace Kiv
