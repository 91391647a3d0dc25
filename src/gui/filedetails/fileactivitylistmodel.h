#pragma once

#include "activities/activitylistmodel.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

class AccountManager;
class FolderMan;

/// The server activities of one local file, for the file-details window. QML creates it and sets
/// accountState and localPath; once both are known it asks the server's activity filter for the
/// file's id, once. Its rows offer no actions. The managers are its engine's, or those C++ code hands in
/// (not owned).
class FileActivityListModel : public ActivityListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)

public:
    explicit FileActivityListModel(QObject *parent = nullptr);
    FileActivityListModel(FolderMan *folderMan, AccountManager *accountManager, QObject *parent = nullptr);

    QString localPath() const { return _localPath; }
    /// The file's numeric server id; -1 until it has been read from the journal.
    int fileId() const { return _fileId; }

signals:
    void localPathChanged();

public slots:
    void setLocalPath(const QString &localPath);
    void load();

protected slots:
    void startFetchJob() override;

private:
    void setUp();

    int _fileId = -1;
    QString _localPath;
};

} // namespace Kiv
