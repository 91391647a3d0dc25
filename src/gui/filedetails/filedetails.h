#pragma once

#include "filetagmodel.h"
#include "syncjournalfilerecord.h"

#include <QFileInfo>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace Kiv {

class Folder;
class FolderMan;
class SharedFileWatcher;

/// What the header of the file-details window shows of one local file in a sync folder: name,
/// size, last change, icon, lock and tags. Watches the file and keeps the values current. The sync
/// folders are those of its engine's folder manager (QuickManagers), or of the one C++ code hands in
/// (not owned).
class FileDetails
    : public QObject
    , public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(QString name READ name NOTIFY fileChanged)
    Q_PROPERTY(QString sizeString READ sizeString NOTIFY fileChanged)
    Q_PROPERTY(QString lastChangedString READ lastChangedString NOTIFY fileChanged)
    Q_PROPERTY(QString iconUrl READ iconUrl NOTIFY fileChanged)
    Q_PROPERTY(QString lockExpireString READ lockExpireString NOTIFY lockExpireStringChanged)
    Q_PROPERTY(bool isFolder READ isFolder NOTIFY isFolderChanged)
    Q_PROPERTY(Kiv::FileTagModel *fileTagModel READ fileTagModel NOTIFY fileTagModelChanged)
    Q_PROPERTY(bool sharingAvailable READ sharingAvailable NOTIFY fileChanged)

public:
    /// How often the lock text is recomputed while the file is locked.
    static constexpr int lockRefreshInterval = 6000;

    explicit FileDetails(QObject *parent = nullptr);
    explicit FileDetails(FolderMan *folderMan, QObject *parent = nullptr);
    ~FileDetails() override;

    void classBegin() override;
    void componentComplete() override { }

    QString localPath() const { return _localPath; }
    QString name() const;
    QString sizeString() const;
    QString lastChangedString() const;
    QString iconUrl() const;
    QString lockExpireString() const { return _lockExpireString; }
    bool isFolder() const;
    FileTagModel *fileTagModel() const { return _fileTagModel.get(); }
    bool sharingAvailable() const { return _sharingAvailable; }

    /// The text for a file changed the given number of seconds ago.
    static QString lastChangedText(qint64 secondsAgo);

signals:
    void localPathChanged();
    void fileChanged();
    void lockExpireStringChanged();
    void isFolderChanged();
    void fileTagModelChanged();

public slots:
    void setLocalPath(const QString &localPath);

private slots:
    void refreshFileDetails();
    void updateLockExpireString();
    void updateFileTagModel();

private:
    QPointer<FolderMan> _folderMan;
    QString _localPath;
    QFileInfo _fileInfo;
    /// Not owned: shared by every window.
    QPointer<SharedFileWatcher> _fileWatcher;
    QPointer<Folder> _folder;
    SyncJournalFileRecord _fileRecord;
    SyncJournalFileLockInfo _fileLockState;
    QString _lockExpireString;
    QTimer _fileLockRefreshTimer;
    QLocale _locale;
    std::unique_ptr<FileTagModel> _fileTagModel;
    bool _sharingAvailable = true;
};

} // namespace Kiv
