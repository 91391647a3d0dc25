#pragma once

#include "activitydata.h"

#include <QAbstractListModel>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

class FolderMan;

/// The rows of the window that resolves all sync conflicts of the tray at once: per conflict both
/// versions (local = the conflict copy, server = the base file) with name, size, date and preview,
/// and a mark per version. applySolution() runs the conflict solver for every marked row. The folders
/// are those of its engine's folder manager (QuickManagers), or of the one C++ code hands in (not owned).
class SyncConflictsModel
    : public QAbstractListModel
    , public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(Kiv::ActivityList conflictActivities READ conflictActivities WRITE setConflictActivities NOTIFY
            conflictActivitiesChanged)
    Q_PROPERTY(bool allExistingsSelected READ allExistingsSelected NOTIFY allExistingsSelectedChanged)
    Q_PROPERTY(bool allConflictingSelected READ allConflictingSelected NOTIFY allConflictingSelectedChanged)

public:
    enum class SyncConflictRoles {
        ExistingFileName = Qt::UserRole,
        ExistingSize,
        ConflictSize,
        ExistingDate,
        ConflictDate,
        ExistingSelected,
        ConflictSelected,
        ExistingPreviewUrl,
        ConflictPreviewUrl,
    };
    Q_ENUM(SyncConflictRoles)

    explicit SyncConflictsModel(QObject *parent = nullptr);
    explicit SyncConflictsModel(FolderMan *folderMan, QObject *parent = nullptr);

    void classBegin() override;
    void componentComplete() override { }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    ActivityList conflictActivities() const { return _data; }
    bool allExistingsSelected() const { return _allExistingsSelected; }
    bool allConflictingSelected() const { return _allConflictingSelected; }

signals:
    void conflictActivitiesChanged();
    void allExistingsSelectedChanged();
    void allConflictingSelectedChanged();

public slots:
    void setConflictActivities(const Kiv::ActivityList &conflicts);
    void selectAllExisting(bool selected);
    void selectAllConflicting(bool selected);
    void applySolution();

private:
    struct ConflictRow {
        QString existingFileName;
        QString existingSize;
        QString conflictSize;
        QString existingDate;
        QString conflictDate;
        QUrl existingPreviewUrl;
        QUrl conflictPreviewUrl;
        bool existingSelected = false;
        bool conflictSelected = false;
        QString existingFilePath;
        QString conflictFilePath;
    };

    void updateConflictsData();
    void setSelected(int row, bool selected, bool ConflictRow::*mark, bool *allFlag,
        void (SyncConflictsModel::*changed)(), SyncConflictRoles role);
    void selectAll(bool selected, bool ConflictRow::*mark, bool *allFlag, void (SyncConflictsModel::*changed)(),
        SyncConflictRoles role);

    QPointer<FolderMan> _folderMan;
    ActivityList _data;
    QList<ConflictRow> _conflictData;
    QLocale _locale;
    bool _allExistingsSelected = false;
    bool _allConflictingSelected = false;
};

} // namespace Kiv
