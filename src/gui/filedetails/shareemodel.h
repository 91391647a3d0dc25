/*
 * Declares the list model behind the recipient picker of the share view. QML writes the account,
 * the search text, the lookup mode and the blocklist through the setter slots and reads the
 * matches as rows under the roles. The server's answer is handed to shareesFetched() as JSON, and
 * the matches are kept in _sharees. searchGlobally() and fetch() are public, so QML can also call
 * them without changing the text.
 */
#pragma once

#include "accounts/accountstate.h"
#include "sharing/sharee.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QJsonDocument;

namespace Kiv {

/// Rows of the sharee search field: waits until typing stops, asks the server's sharee search,
/// leaves out recipients that already have a share and adds a row that repeats the search globally.
class ShareeModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Kiv::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool shareItemIsFolder READ shareItemIsFolder WRITE setShareItemIsFolder NOTIFY shareItemIsFolderChanged)
    Q_PROPERTY(QString searchString READ searchString WRITE setSearchString NOTIFY searchStringChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(LookupMode lookupMode READ lookupMode WRITE setLookupMode NOTIFY lookupModeChanged)
    Q_PROPERTY(QVariantList shareeBlocklist READ shareeBlocklist WRITE setShareeBlocklist NOTIFY shareeBlocklistChanged)

public:
    enum class LookupMode {
        // The numbers are written out and the enum is registered with Q_ENUM, so QML can name and
        // compare the modes.
        LocalSearch = 0,
        GlobalSearch = 1,
    };
    Q_ENUM(LookupMode)

    enum Roles {
        // Counting starts above Qt::UserRole, which keeps these roles clear of Qt's built-in ones
        // such as Qt::DisplayRole.
        ShareeRole = Qt::UserRole + 1,
        AutoCompleterStringMatchRole,
        TypeRole,
        IconRole,
    };
    Q_ENUM(Roles)

    /// The pause after the last keystroke before the server is asked.
    static constexpr int searchDebounceInterval = 500;

    explicit ShareeModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Null as soon as the account state is destroyed, because the QPointer clears itself; callers
    // must check.
    AccountState *accountState() const { return _accountState; }
    bool shareItemIsFolder() const { return _shareItemIsFolder; }
    QString searchString() const { return _searchString; }
    bool fetchOngoing() const { return _fetchOngoing; }
    LookupMode lookupMode() const { return _lookupMode; }
    QVariantList shareeBlocklist() const;

    /// Seam for tests: the debounce interval.
    void setSearchDebounceInterval(int msec) { _searchDebounceTimer.setInterval(msec); }

signals:
    void accountStateChanged();
    void shareItemIsFolderChanged();
    void searchStringChanged();
    void fetchOngoingChanged();
    void lookupModeChanged();
    void shareeBlocklistChanged();
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

public slots:
    // Parameter types carry the Kiv:: prefix in slots and signals because the meta-object system
    // matches them by their spelled-out name.
    void setAccountState(Kiv::AccountState *accountState);
    void setShareItemIsFolder(bool shareItemIsFolder);
    void setSearchString(const QString &searchString);
    void setLookupMode(Kiv::ShareeModel::LookupMode lookupMode);
    void setShareeBlocklist(const QVariantList &shareeBlocklist);
    void searchGlobally();
    void fetch();

private slots:
    void shareesFetched(const QJsonDocument &reply);
    void insertSearchGloballyItem(const QList<Kiv::ShareePtr> &newShareesFetched);
    void filterSharees();
    void slotDarkModeChanged();

private:
    bool isBlocked(const ShareePtr &sharee) const;
    // The property has no WRITE function, so QML can watch the state but not set it.
    void setFetchOngoing(bool ongoing);

    QTimer _searchDebounceTimer;
    // Guarded: the model may outlive the account state QML handed it.
    QPointer<AccountState> _accountState;
    QString _searchString;
    bool _shareItemIsFolder = false;
    bool _fetchOngoing = false;
    LookupMode _lookupMode = LookupMode::LocalSearch;
    QList<ShareePtr> _sharees;
    // Typed pointers here, but QVariantList in the property, so the getter and the setter have to
    // convert.
    QList<ShareePtr> _shareeBlocklist;
    ShareePtr _searchGloballyPlaceholder;
};

} // namespace Kiv
