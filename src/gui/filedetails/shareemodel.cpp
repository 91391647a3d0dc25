/*
 * Searches the server for people and groups to share with and lists them for a completer. A new
 * search string empties the list and starts a timer; when typing pauses, the request goes out, and
 * its reply is filtered by the blocklist and replaces the rows. A last row offers the global
 * search, which runs at once and, when its reply has been handled, gives way to local search
 * again. Account, item kind and lookup mode are read when a request starts, so they have to be set
 * before it.
 */
#include "shareemodel.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "sharing/ocsshareejob.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcShareeModel, "com.corvane.shareemodel")

namespace Kiv {

// One placeholder object serves the model for its whole life; insertSearchGloballyItem() puts it
// in the list and changes its name and type to suit the last search.
ShareeModel::ShareeModel(QObject *parent)
    : QAbstractListModel(parent)
    , _searchGloballyPlaceholder(ShareePtr::create(QString(), tr("Search globally"), Sharee::LookupServerSearch,
          QStringLiteral("magnifying-glass.svg")))
{
    _searchGloballyPlaceholder->setColouredIconEnabled(true);
    _searchDebounceTimer.setSingleShot(true);
    _searchDebounceTimer.setInterval(searchDebounceInterval);
    connect(&_searchDebounceTimer, &QTimer::timeout, this, &ShareeModel::fetch);
    connect(Theme::instance(), &Theme::darkModeChanged, this, &ShareeModel::slotDarkModeChanged);
}

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    // Without an account state the model shows no rows even if sharees are held; filterSharees()
    // relies on this.
    if (parent.isValid() || !_accountState)
        return 0;
    return _sharees.size();
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    // An invalid index has row -1 and is caught here as well.
    if (row < 0 || row >= _sharees.size())
        return {};
    const ShareePtr sharee = _sharees.at(row);
    if (!sharee)
        return {};

    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case ShareeRole:
        return QVariant::fromValue(sharee);
    case AutoCompleterStringMatchRole:
        return QString(sharee->displayName() + QStringLiteral(" (") + sharee->shareWith() + QLatin1Char(')'));
    case TypeRole:
        return int(sharee->type());
    case IconRole:
        return sharee->iconUrlColoured();
    }
    qCWarning(lcShareeModel) << "Got unknown role" << role << "returning null value.";
    return {};
}

QHash<int, QByteArray> ShareeModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert(ShareeRole, "sharee");
    roles.insert(AutoCompleterStringMatchRole, "autoCompleterStringMatch");
    roles.insert(TypeRole, "type");
    roles.insert(IconRole, "icon");
    return roles;
}

QVariantList ShareeModel::shareeBlocklist() const
{
    QVariantList list;
    for (const auto &sharee : _shareeBlocklist)
        list.append(QVariant::fromValue(sharee));
    return list;
}

void ShareeModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    _accountState = accountState;
    emit accountStateChanged();
}

void ShareeModel::setShareItemIsFolder(bool shareItemIsFolder)
{
    // Takes effect with the next request, where it decides between "folder" and "file"; rows
    // already listed stay.
    if (_shareItemIsFolder == shareItemIsFolder)
        return;
    _shareItemIsFolder = shareItemIsFolder;
    emit shareItemIsFolderChanged();
}

void ShareeModel::setSearchString(const QString &searchString)
{
    if (_searchString == searchString)
        return;
    // The old hits do not fit the new string, so they go at once and not only when the reply
    // comes.
    beginResetModel();
    _sharees.clear();
    endResetModel();
    emit shareesReady();
    _searchString = searchString;
    emit searchStringChanged();
    // start() on a running timer begins the interval anew, so a burst of keystrokes leads to one
    // request after the last of them.
    _searchDebounceTimer.start();
}

void ShareeModel::setLookupMode(LookupMode lookupMode)
{
    if (_lookupMode == lookupMode)
        return;
    _lookupMode = lookupMode;
    emit lookupModeChanged();
}

void ShareeModel::setShareeBlocklist(const QVariantList &shareeBlocklist)
{
    _shareeBlocklist.clear();
    for (const QVariant &entry : shareeBlocklist) {
        // An entry that holds no sharee converts to a null pointer and is left out, which lets
        // isBlocked() use the list without null checks.
        const auto sharee = entry.value<ShareePtr>();
        if (sharee)
            _shareeBlocklist.append(sharee);
    }
    emit shareeBlocklistChanged();
    // Takes newly blocked sharees out of the present rows. Those no longer blocked come back only
    // with a later fetch.
    filterSharees();
}

void ShareeModel::searchGlobally()
{
    // The mode has to be set before fetch(), which reads it for the request. The debounce timer is
    // passed over because this is a single action and not typing.
    setLookupMode(LookupMode::GlobalSearch);
    beginResetModel();
    _sharees.clear();
    endResetModel();
    emit shareesReady();
    fetch();
}

void ShareeModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareeModel::fetch()
{
    // An emptied search field ends here: the rows are already cleared and no request is made.
    if (!_accountState || !_accountState->account() || _searchString.isEmpty()) {
        qCInfo(lcShareeModel) << "Not fetching sharees for searchString: " << _searchString;
        return;
    }
    setFetchOngoing(true);

    const QString itemType = _shareItemIsFolder ? QStringLiteral("folder") : QStringLiteral("file");
    auto *job = new OcsShareeJob(_accountState->account());
    connect(job, &OcsShareeJob::shareeJobFinished, this, &ShareeModel::shareesFetched);
    // The ongoing flag has to be lowered on this path too, since shareesFetched() does not run for
    // an error.
    connect(job, &OcsJob::ocsError, this, [this](int code, const QString &message) {
        setFetchOngoing(false);
        emit displayErrorMessage(code, message);
    });
    job->searchSharees(_searchString, itemType, 1, 50, _lookupMode == LookupMode::GlobalSearch);
}

static ShareePtr shareeFromJson(const QJsonObject &element)
{
    // Missing fields do not fail: Qt gives an empty string for text and 0 for the type.
    QString displayName = element.value(QLatin1String("label")).toString();
    const QJsonObject value = element.value(QLatin1String("value")).toObject();
    const QString shareWith = value.value(QLatin1String("shareWith")).toString();
    const int type = value.value(QLatin1String("shareType")).toInt();
    const QString additional = value.value(QLatin1String("shareWithAdditionalInfo")).toString();
    // The extra text tells apart sharees with the same label: "Ann" with "Sales" becomes "Ann
    // (Sales)".
    if (!additional.isEmpty()) {
        //: sharee (shareWithAdditionalInfo)
        displayName = ShareeModel::tr("%1 (%2)").arg(displayName, additional);
    }
    return ShareePtr::create(shareWith, displayName, Sharee::Type(type));
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    setFetchOngoing(false);
    qCInfo(lcShareeModel) << "Reply: " << reply.toJson(QJsonDocument::Compact);

    const QJsonObject data
        = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    const QJsonObject exact = data.value(QLatin1String("exact")).toObject();
    static const char *const listNames[] = {"users", "groups", "emails", "remotes", "circles", "rooms", "lookup"};

    QList<ShareePtr> newSharees;
    // The reply holds the same set of lists twice, at the top of the data and under "exact". Hits
    // from the top come first, each group in the order of listNames; a list that is absent reads
    // as an empty array.
    for (const QJsonObject &source : {data, exact}) {
        for (const char *name : listNames) {
            const QJsonArray elements = source.value(QLatin1String(name)).toArray();
            for (const QJsonValue &element : elements) {
                const ShareePtr sharee = shareeFromJson(element.toObject());
                if (!isBlocked(sharee))
                    newSharees.append(sharee);
            }
        }
    }

    beginResetModel();
    _sharees = newSharees;
    // Stays inside the reset because it adds and removes rows without announcing them, and before
    // the return to local search because it reads the mode that this reply was fetched with.
    insertSearchGloballyItem(newSharees);
    endResetModel();
    emit shareesReady();

    // A global search is a one-time action.
    setLookupMode(LookupMode::LocalSearch);
}

void ShareeModel::insertSearchGloballyItem(const QList<ShareePtr> &newShareesFetched)
{
    // Drops at most one earlier row of the global-search kind before the placeholder is put at the
    // end.
    for (int i = 0; i < _sharees.size(); ++i) {
        const auto type = _sharees.at(i)->type();
        if (type == Sharee::LookupServerSearch || type == Sharee::LookupServerSearchResults) {
            _sharees.removeAt(i);
            break;
        }
    }
    _sharees.append(_searchGloballyPlaceholder);

    if (_lookupMode == LookupMode::GlobalSearch) {
        // Asks the fetched list and not _sharees, which by now holds at least the placeholder and
        // so is not empty. The row already points to this object, so the new name and type show in
        // it.
        _searchGloballyPlaceholder->setDisplayName(
            newShareesFetched.isEmpty() ? tr("No results found") : tr("Global search results"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearchResults);
    } else {
        _searchGloballyPlaceholder->setDisplayName(tr("Search globally"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearch);
    }
}

bool ShareeModel::isBlocked(const ShareePtr &sharee) const
{
    for (const auto &blocked : _shareeBlocklist) {
        // Type and id have to match together, so blocking the user "sales" leaves a group "sales"
        // in the list. The display name plays no part.
        if (blocked->type() == sharee->type() && blocked->shareWith() == sharee->shareWith())
            return true;
    }
    return false;
}

void ShareeModel::filterSharees()
{
    // The row advances only when nothing was removed, because the next sharee moves into the freed
    // row: if rows 1 and 2 are both blocked, row 1 is removed twice.
    for (int row = 0; row < _sharees.size();) {
        if (_sharees.at(row) && isBlocked(_sharees.at(row))) {
            // Without an account state the rows are not shown, so there is nothing to announce.
            if (_accountState)
                beginRemoveRows({}, row, row);
            _sharees.removeAt(row);
            if (_accountState)
                endRemoveRows();
        } else {
            ++row;
        }
    }
    emit shareesReady();
}

void ShareeModel::slotDarkModeChanged()
{
    for (int row = 0; row < _sharees.size(); ++row) {
        // Announces only rows whose icon address was changed by the update, and only the icon
        // role, so views need not reread the rest.
        if (_sharees.at(row) && _sharees.at(row)->updateColouredIconUrl())
            emit dataChanged(index(row), index(row), {IconRole});
    }
}

} // namespace Kiv
