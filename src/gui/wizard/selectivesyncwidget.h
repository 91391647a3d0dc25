#pragma once

#include <QMap>
#include <QSharedPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

class ExcludedFiles;
class QLabel;
class QNetworkReply;
class QTreeWidget;
class QTreeWidgetItem;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;
class FolderMan;
class LsColJob;

/// The choose-what-to-sync tree: the folders below one remote folder, listed from the server one
/// level at a time (a level when its item is expanded), each with a tri-state check box and its
/// size. It derives the selective-sync black list (folders to leave out, relative to the chosen
/// folder, each ending in "/") and estimates the bytes the selection syncs. It writes nothing: the
/// caller takes the list. Hidden folders are left out when `folderMan` (not owned, may be null)
/// ignores hidden files.
class SelectiveSyncWidget : public QWidget {
    Q_OBJECT

public:
    SelectiveSyncWidget(const AccountPtr &account, const FolderMan *folderMan, QWidget *parent = nullptr);
    ~SelectiveSyncWidget() override;

    /// Lists `folderPath` (one leading "/" is dropped; empty for the account's root) anew. The top
    /// item shows `rootName`. `oldBlackList` is the list the user starts from; the one entry "/"
    /// means nothing is selected, so every listed folder starts unchecked.
    void setFolderInfo(const QString &folderPath, const QString &rootName, const QStringList &oldBlackList = {});

    /// The black list below `root` (the top item when null).
    QStringList createBlackList(QTreeWidgetItem *root = nullptr) const;
    /// The list given to setFolderInfo; the entry "/" alone is replaced by the listed folders.
    QStringList oldBlackList() const;
    /// Bytes the selection below `root` (the top item when null) will sync; -1 when that cannot be
    /// told (nothing listed yet, or a partly selected folder that was never listed).
    qint64 estimatedSize(QTreeWidgetItem *root = nullptr) const;

    QSize sizeHint() const override;

private slots:
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotItemChanged(QTreeWidgetItem *item, int column);
    void slotLscolFinishedWithError(QNetworkReply *reply);
    void slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties);

private:
    void refreshFolders();
    void updateDirectories(const LsColJob *job, QStringList list);
    void updateRootFolderFilesSize(const LsColJob *job, const QStringList &subfolders);
    void findOrCreateItem(QTreeWidgetItem *parent, QStringList pieces, const QString &path, qint64 size);
    /// The decoded server path of the listed folder, ending in "/".
    QString basePath() const;

    AccountPtr _account;
    const FolderMan *_folderMan;
    QString _folderPath;
    QString _rootName;
    QStringList _oldBlackList;
    bool _inserting = false;
    QLabel *_loading = nullptr;
    QTreeWidget *_folderTree = nullptr;
    std::unique_ptr<ExcludedFiles> _excludedFiles;
    QStringList _encryptedPaths;
    qint64 _rootFilesSize = 0;
};

} // namespace Kiv
