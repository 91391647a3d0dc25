#pragma once

#include "unifiedsearchproviderrecord.h"
#include "unifiedsearchresultrecord.h"

#include <QAbstractListModel>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QJsonDocument;
class QJsonObject;

namespace Kiv {

class AccountState;
class FolderMan;
class JsonApiJob;

/// The tray's unified search: waits for a pause in typing, fetches the server's search providers
/// once, searches every provider with the term and keeps the result rows in one block per provider
/// (blocks ordered by the provider's order, then name). A provider with more results ends its block
/// with a row that loads the next page. Failures collect in errorString, one line each.
class UnifiedSearchResultsListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the tray user")
    Q_PROPERTY(bool isSearchInProgress READ isSearchInProgress NOTIFY isSearchInProgressChanged)
    Q_PROPERTY(QString currentFetchMoreInProgressProviderId READ currentFetchMoreInProgressProviderId NOTIFY
            currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(
        bool waitingForSearchTermEditEnd READ waitingForSearchTermEditEnd NOTIFY waitingForSearchTermEditEndChanged)

public:
    enum DataRole {
        ProviderNameRole = Qt::UserRole + 1,
        ProviderIdRole,
        DarkImagePlaceholderRole,
        LightImagePlaceholderRole,
        DarkIconsRole,
        LightIconsRole,
        DarkIconsIsThumbnailRole,
        LightIconsIsThumbnailRole,
        TitleRole,
        SublineRole,
        ResourceUrlRole,
        RoundedRole,
        TypeRole,
        TypeAsStringRole,
    };
    Q_ENUM(DataRole)

    /// The pause in typing after which a search starts.
    static constexpr int searchTermEditingFinishedTimeoutMs = 800;

    /// Searches on accountState's server; a file result opens its folder among folderMan's (not owned).
    UnifiedSearchResultsListModel(AccountState *accountState, FolderMan *folderMan, QObject *parent = nullptr);
    ~UnifiedSearchResultsListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isSearchInProgress() const { return !_searchJobConnections.isEmpty(); }
    QString currentFetchMoreInProgressProviderId() const { return _currentFetchMoreInProgressProviderId; }
    QString errorString() const { return _errorString; }
    QString searchTerm() const { return _searchTerm; }
    bool waitingForSearchTermEditEnd() const { return _waitingForSearchTermEditEnd; }

    Q_INVOKABLE void resultClicked(const QString &providerId, const QUrl &resourceUrl) const;
    Q_INVOKABLE void fetchMoreTriggerClicked(const QString &providerId);

    /// Seam for tests: the typing pause; the default is searchTermEditingFinishedTimeoutMs.
    void setSearchTermEditingFinishedTimeout(int msec) { _searchTermEditingFinishedTimeoutMs = msec; }

signals:
    void currentFetchMoreInProgressProviderIdChanged();
    void isSearchInProgressChanged();
    void errorStringChanged();
    void searchTermChanged();
    void waitingForSearchTermEditEndChanged();

public slots:
    void setSearchTerm(const QString &term);
    void slotSearchTermEditingFinished();

private:
    void onProvidersFetched(const JsonApiJob *job, const QJsonDocument &json, int statusCode);
    void onProviderSearched(const JsonApiJob *job, const QString &providerId, bool appendResults,
        const QJsonDocument &json, int statusCode);
    void startFetchProviders();
    void searchAllProviders();
    void searchProvider(const QString &providerId, qint32 cursor);
    void dropRunningSearches();
    void clearRows();
    void appendError(const QString &line);
    void ingestProviderResults(const QJsonObject &data, const QString &providerId, bool appendResults);
    void insertProviderBlock(QList<UnifiedSearchResultRecord> rows, const UnifiedSearchProviderRecord &provider);
    void extendProviderBlock(const QList<UnifiedSearchResultRecord> &rows, const UnifiedSearchProviderRecord &provider);
    void dropFetchMoreRow(const QString &providerId);
    QUrl serverUrl() const;

    QMap<QString, UnifiedSearchProviderRecord> _providers;
    QList<UnifiedSearchResultRecord> _rows;
    QString _searchTerm;
    QString _errorString;
    bool _waitingForSearchTermEditEnd = false;
    QString _currentFetchMoreInProgressProviderId;
    QMap<QString, QMetaObject::Connection> _searchJobConnections;
    QTimer _unifiedSearchTextEditingFinishedTimer;
    QMetaObject::Connection _editingFinishedConnection;
    QPointer<AccountState> _accountState;
    QPointer<FolderMan> _folderMan;
    int _searchTermEditingFinishedTimeoutMs = searchTermEditingFinishedTimeoutMs;
};

} // namespace Kiv
