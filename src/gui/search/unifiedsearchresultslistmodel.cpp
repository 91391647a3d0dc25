/*
 * Sends one search term to the server's search providers and shows their answers as a flat list,
 * one block of rows per provider. A changed term drops the running requests and the rows and
 * restarts a timer; when it fires, the provider list is fetched unless it is already known, and
 * each provider then gets its own request. A connection table keyed by provider id records which
 * searches still run. Replies may come in any order, since each block is inserted at its sorted
 * place. A block with further pages ends in a trigger row, and a click on that row requests the
 * next page with the provider's stored cursor.
 */
#include "unifiedsearchresultslistmodel.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "folders/folderman.h"
#include "network/jsonapijob.h"
#include "widgets/guiutility.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <utility>

namespace Kiv {

Q_LOGGING_CATEGORY(lcUnifiedSearch, "corvane.gui.unifiedsearch", QtInfoMsg)

namespace {

const QString providersPath = QStringLiteral("ocs/v2.php/search/providers");
// The provider with this id is skipped when the provider list is read.
const QString confabCurrentConversationProviderId = QStringLiteral("confab-message-current");
// Pages with fewer entries than this are always the last one.
constexpr int minimumPaginatedPageSize = 5;

QString colourIconDirectory(bool darkMode)
{
    // Dark mode takes the white drawings, which stand out against a dark background, and light
    // mode the black ones.
    return darkMode ? QStringLiteral(":/client/theme/white/") : QStringLiteral(":/client/theme/black/");
}

QString changeIcon(bool darkMode)
{
    return colourIconDirectory(darkMode) + QStringLiteral("change.svg");
}

// One row of the icon table: a keyword leads to one file for a result's own icon and to another
// for the placeholder. The lookup is told through a member pointer which of the two columns to
// read.
struct KeywordIcon {
    QStringList keywords;
    QString iconName;
    QString placeholderName;
};

// Tried in this order; an empty file means the table does not test the keyword.
const QList<KeywordIcon> &keywordIcons()
{
    // The order decides when a text holds keywords of several rows: "mail-message" gets the icon
    // of the message row, because that row stands before the mail row.
    static const QList<KeywordIcon> table = {
        {{QStringLiteral("message"), QStringLiteral("confab")}, QStringLiteral("wizard-confab.svg"),
            QStringLiteral("wizard-confab.svg")},
        {{QStringLiteral("folder")}, QStringLiteral("folder.svg"), {}},
        {{QStringLiteral("file")}, {}, QStringLiteral("edit.svg")},
        {{QStringLiteral("tavik")}, QStringLiteral("tavik.svg"), QStringLiteral("tavik.svg")},
        {{QStringLiteral("contacts")}, QStringLiteral("wizard-groupware.svg"), {}},
        {{QStringLiteral("calendar")}, QStringLiteral("calendar.svg"), QStringLiteral("calendar.svg")},
        {{QStringLiteral("mail")}, QStringLiteral("email.svg"), QStringLiteral("email.svg")},
        {{QStringLiteral("comment")}, {}, QStringLiteral("comment.svg")},
    };
    return table;
}

// Returns the file of the first row that has a keyword anywhere in the text, whatever its case. As
// a placeholder, "Files" passes the message and folder rows and gives edit.svg; as an icon name it
// matches no usable row, because the file row is empty in that column, and ends at the change
// icon.
QString iconByKeyword(const QString &text, bool darkMode, QString KeywordIcon::*column)
{
    for (const auto &row : keywordIcons()) {
        const QString &file = row.*column;
        if (file.isEmpty())
            continue;
        for (const auto &keyword : row.keywords) {
            if (text.contains(keyword, Qt::CaseInsensitive))
                return colourIconDirectory(darkMode) + file;
        }
    }
    return changeIcon(darkMode);
}

QString themeIconByKeyword(const QString &iconName, bool darkMode)
{
    return iconByKeyword(iconName, darkMode, &KeywordIcon::iconName);
}

QString placeholderIconForProvider(const QString &providerId, bool darkMode)
{
    return iconByKeyword(providerId, darkMode, &KeywordIcon::placeholderName);
}

// Maps the icon text of a server entry to an image source. Text with a URL scheme is a source
// already and comes back unchanged; text that neither has one nor starts with "icon-" gets the
// change icon. For "icon-calendar-dark" the second piece counts: calendar.svg is looked for in the
// coloured directory, then in the plain theme directory, and the keyword table decides when
// neither file exists.
QString themeIconForIconName(const QString &iconName, bool darkMode)
{
    const QUrl asUrl(iconName);
    if (asUrl.isValid() && !asUrl.scheme().isEmpty())
        return iconName;
    if (!iconName.startsWith(QLatin1String("icon-")))
        return changeIcon(darkMode);

    QString result;
    const QStringList parts = iconName.split(QLatin1Char('-'));
    if (parts.size() > 1) {
        const QString colourIcon = colourIconDirectory(darkMode) + parts.at(1) + QStringLiteral(".svg");
        const QString oneColourIcon = QStringLiteral(":/client/theme/") + parts.at(1) + QStringLiteral(".svg");
        if (QFile::exists(colourIcon))
            result = colourIcon;
        else if (QFile::exists(oneColourIcon))
            result = oneColourIcon;
        else
            result = themeIconByKeyword(iconName, darkMode);
    } else {
        result = themeIconByKeyword(iconName, darkMode);
    }
    return result.isEmpty() ? changeIcon(darkMode) : result;
}

bool startsWithSlash(const QString &text)
{
    return text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('\\'));
}

// A server-relative path with an optional query, made absolute against the server URL.
QString serverRelativeToAbsolute(const QString &text, const QUrl &serverUrl, Qt::SplitBehavior split)
{
    // The split behaviour matters for an empty query: "/a?" loses its question mark with
    // SkipEmptyParts and keeps it with KeepEmptyParts.
    const QStringList pieces = text.split(QLatin1Char('?'), split);
    if (pieces.isEmpty())
        return {};
    QUrl url = serverUrl;
    // This replaces the server URL's own path and does not extend it, so the text must carry the
    // whole path from the host's root.
    url.setPath(pieces.at(0));
    // The query is added to the finished string, because a question mark passed to setPath would
    // be encoded as part of the path.
    QString result = url.toString();
    if (pieces.size() > 1)
        result += QLatin1Char('?') + pieces.at(1);
    return result;
}

// Builds the source list for one entry, and a flag that says whether it holds a thumbnail. The
// thumbnail comes first and the icon second, so the icon is the fallback. The flag is true for a
// thumbnail alone and for both together, and false for an icon alone.
QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(const QString &thumbnailUrl, const QString &fallbackIcon,
    const QUrl &serverUrl, bool darkMode)
{
    if (thumbnailUrl.isEmpty() && fallbackIcon.isEmpty())
        return {QString(), false};
    // Without a server URL nothing relative can be resolved, so both texts are joined as they came
    // and not flagged as a thumbnail.
    if (serverUrl.isEmpty())
        return {thumbnailUrl + QLatin1Char(';') + fallbackIcon, false};

    QString thumbnail = thumbnailUrl;
    if (startsWithSlash(thumbnail))
        thumbnail = serverRelativeToAbsolute(thumbnail, serverUrl, Qt::SkipEmptyParts);

    QString icon = fallbackIcon;
    if (startsWithSlash(icon)) {
        icon = serverRelativeToAbsolute(icon, serverUrl, Qt::KeepEmptyParts);
    } else if (!icon.isEmpty()) {
        const QString themeIcon = themeIconForIconName(icon, darkMode);
        if (!themeIcon.isEmpty())
            icon = themeIcon;
    }

    qCDebug(lcUnifiedSearch) << "SEARCH" << thumbnail << icon;

    if (thumbnail.isEmpty() && !icon.isEmpty())
        return {icon, false};
    if (!thumbnail.isEmpty() && icon.isEmpty())
        return {thumbnail, true};
    return {thumbnail + QLatin1Char(';') + icon, true};
}

QString resultTypeName(UnifiedSearchResultRecord::Type type)
{
    switch (type) {
    case UnifiedSearchResultRecord::Default:
        return QStringLiteral("Default");
    case UnifiedSearchResultRecord::FetchMoreTrigger:
        return QStringLiteral("FetchMoreTrigger");
    }
    return {};
}

// Relative resource URLs are taken against the server; their query and fragment are kept, so that
// a file result's "dir" and "scrollto" can still be read from it.
QUrl absoluteResourceUrl(const QString &text, const QUrl &serverUrl)
{
    const QUrl url(text);
    if (!url.scheme().isEmpty())
        return url;
    // With no server URL the result is an empty URL, not the relative text.
    QUrl result = serverUrl;
    if (result.isEmpty())
        return result;
    result.setPath(url.path());
    // Reading the query fully encoded and setting it strictly keeps escapes as they are. A "%26"
    // inside a folder name thus stays part of the value and does not turn into a separator between
    // parameters.
    result.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
    result.setFragment(url.fragment());
    return result;
}

// A provider id becomes one path segment of the search request, whatever characters it holds.
QString providerPathSegment(const QString &providerId)
{
    // Percent-encoding leaves dots alone, but a segment of one or two dots would be read as a step
    // in the path. For these two ids the dots are encoded as well, so ".." becomes "%2E%2E". Other
    // ids need only the normal encoding, which turns "a/b" into "a%2Fb".
    if (providerId == QLatin1String(".") || providerId == QLatin1String(".."))
        return QString::fromLatin1(QUrl::toPercentEncoding(providerId, {}, "."));
    return QString::fromLatin1(QUrl::toPercentEncoding(providerId));
}

// The local folder to show for a file result: the directory part of "dir" + "/" + "scrollto".
// Null when it would climb out of the server tree.
QString directoryOfFileResult(const QString &dir, const QString &scrollTo)
{
    // Joining first and cutting at the last slash also covers a "scrollto" that holds a path:
    // "/Photos" with "a.jpg" gives "/Photos", and with "sub/a.jpg" it gives "/Photos/sub".
    const QString filePath = dir + QLatin1Char('/') + scrollTo;
    const QString directory = filePath.left(filePath.lastIndexOf(QLatin1Char('/')));
    // Whole segments are compared, so a folder called "a..b" is still accepted.
    const QStringList segments = directory.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        return {};
    return directory;
}

} // namespace

UnifiedSearchResultsListModel::UnifiedSearchResultsListModel(AccountState *accountState, FolderMan *folderMan,
    QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
    , _folderMan(folderMan)
{
    // The timer must go inactive once it has fired, because setSearchTerm takes an active timer as
    // the sign that the end of typing is still awaited.
    _unifiedSearchTextEditingFinishedTimer.setSingleShot(true);
}

UnifiedSearchResultsListModel::~UnifiedSearchResultsListModel() = default;

int UnifiedSearchResultsListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent, which would be one of the rows, has no children.
    return parent.isValid() ? 0 : _rows.size();
}

QVariant UnifiedSearchResultsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _rows.size())
        return {};
    const auto &row = _rows.at(index.row());
    switch (role) {
    case ProviderNameRole:
        return row.providerName;
    case ProviderIdRole:
        return row.providerId;
    // Placeholders are worked out from the provider id at each read; the real icons were stored in
    // the row when the reply came in.
    case DarkImagePlaceholderRole:
        return placeholderIconForProvider(row.providerId, true);
    case LightImagePlaceholderRole:
        return placeholderIconForProvider(row.providerId, false);
    case DarkIconsRole:
        return row.darkIcons;
    case LightIconsRole:
        return row.lightIcons;
    case DarkIconsIsThumbnailRole:
        return row.darkIconsIsThumbnail;
    case LightIconsIsThumbnailRole:
        return row.lightIconsIsThumbnail;
    case TitleRole:
        return row.title;
    case SublineRole:
        return row.subline;
    case ResourceUrlRole:
        return row.resourceUrl;
    case RoundedRole:
        return row.isRounded;
    case TypeRole:
        return static_cast<int>(row.type);
    case TypeAsStringRole:
        return resultTypeName(row.type);
    }
    return {};
}

QHash<int, QByteArray> UnifiedSearchResultsListModel::roleNames() const
{
    // Starting from the base class's names keeps the standard roles reachable beside the model's
    // own.
    auto names = QAbstractListModel::roleNames();
    names.insert({
        {ProviderNameRole, "providerName"},
        {ProviderIdRole, "providerId"},
        {DarkImagePlaceholderRole, "darkImagePlaceholder"},
        {LightImagePlaceholderRole, "lightImagePlaceholder"},
        {DarkIconsRole, "darkIcons"},
        {LightIconsRole, "lightIcons"},
        {DarkIconsIsThumbnailRole, "darkIconsIsThumbnail"},
        {LightIconsIsThumbnailRole, "lightIconsIsThumbnail"},
        {TitleRole, "resultTitle"},
        {SublineRole, "subline"},
        {ResourceUrlRole, "resourceUrlRole"},
        {RoundedRole, "isRounded"},
        {TypeRole, "type"},
        {TypeAsStringRole, "typeAsString"},
    });
    return names;
}

// Clears all state of the old term before it arms the timer for the new one. An empty term stops
// after the clearing, so emptying the search field leaves an empty list and arms no timer. The
// same term again changes nothing and does not restart a search.
void UnifiedSearchResultsListModel::setSearchTerm(const QString &term)
{
    if (term == _searchTerm)
        return;
    _searchTerm = term;
    emit searchTermChanged();

    if (!_errorString.isEmpty()) {
        _errorString.clear();
        emit errorStringChanged();
    }

    // Replies to the old term would otherwise still add their rows or errors to the new term's
    // list.
    dropRunningSearches();

    // The dropped request can no longer clear this mark through its reply, and a mark left set
    // would make fetchMoreTriggerClicked ignore later clicks.
    if (!_currentFetchMoreInProgressProviderId.isEmpty()) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }

    // The connection is made anew for each edit. Without this line a second connection would call
    // the slot twice for one timeout.
    disconnect(_editingFinishedConnection);
    if (_unifiedSearchTextEditingFinishedTimer.isActive()) {
        _unifiedSearchTextEditingFinishedTimer.stop();
        _waitingForSearchTermEditEnd = false;
        emit waitingForSearchTermEditEndChanged();
    }

    if (!_searchTerm.isEmpty()) {
        _unifiedSearchTextEditingFinishedTimer.setInterval(_searchTermEditingFinishedTimeoutMs);
        _editingFinishedConnection = connect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
            &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
        _unifiedSearchTextEditingFinishedTimer.start();
        _waitingForSearchTermEditEnd = true;
        emit waitingForSearchTermEditEndChanged();
    }

    clearRows();
}

void UnifiedSearchResultsListModel::slotSearchTermEditingFinished()
{
    _waitingForSearchTermEditEnd = false;
    emit waitingForSearchTermEditEndChanged();
    // One burst of typing starts one search.
    disconnect(_editingFinishedConnection);

    // The account is checked only now, since it can go away while the timer runs.
    if (!_accountState || !_accountState->account()) {
        qCCritical(lcUnifiedSearch) << "Account state is invalid. Could not start search!";
        return;
    }

    // The providers are kept from one term to the next. The list is requested only while it is
    // empty, as on the first search or after a failed fetch.
    if (!_providers.isEmpty()) {
        searchAllProviders();
        return;
    }
    startFetchProviders();
}

void UnifiedSearchResultsListModel::startFetchProviders()
{
    auto *job = new JsonApiJob(_accountState->account(), providersPath);
    connect(job, &JsonApiJob::jsonReceived, this,
        [this, job](const QJsonDocument &json, int statusCode) { onProvidersFetched(job, json, statusCode); });
    job->start();
}

void UnifiedSearchResultsListModel::onProvidersFetched(const JsonApiJob *job, const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Failed to fetch search providers for '%2'. Error: %3")
                                           .arg(QString::number(statusCode), _searchTerm, job->errorString());
        appendError(tr("Failed to fetch search providers for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }

    const QJsonArray providerList
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    for (const auto &value : providerList) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        const QString name = object.value(QStringLiteral("name")).toString();
        // A provider without a name is left out, as the name heads its results and takes part in
        // the sorting.
        if (name.isEmpty() || id == confabCurrentConversationProviderId)
            continue;
        UnifiedSearchProviderRecord provider;
        provider.id = id;
        provider.name = name;
        provider.order = object.value(QStringLiteral("order")).toInt();
        // A later entry with the same id replaces the earlier one.
        _providers.insert(id, provider);
    }

    // An empty list ends the search without an error text, and the next term asks the server
    // again.
    if (!_providers.isEmpty())
        searchAllProviders();
}

void UnifiedSearchResultsListModel::searchAllProviders()
{
    // The table holds one connection per provider id, so the old ones must be disconnected before
    // new searches take their places.
    dropRunningSearches();
    if (!_accountState || !_accountState->account())
        return;
    clearRows();
    // The ids are copied, so the loop does not depend on _providers staying unchanged while
    // searches are started.
    const QStringList ids = _providers.keys();
    for (const auto &id : ids)
        searchProvider(id, -1);
}

// Requests one page from one provider. A cursor above zero asks for a following page and marks the
// reply for appending; -1 or 0 asks for the first page, and no cursor is sent.
void UnifiedSearchResultsListModel::searchProvider(const QString &providerId, qint32 cursor)
{
    if (!_accountState || !_accountState->account())
        return;

    const QString path = QStringLiteral("ocs/v2.php/search/providers/%1/search").arg(providerPathSegment(providerId));
    auto *job = new JsonApiJob(_accountState->account(), path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("term"), _searchTerm);
    const bool appendResults = cursor > 0;
    if (appendResults)
        query.addQueryItem(QStringLiteral("cursor"), QString::number(cursor));
    job->addQueryParams(query);

    // The state before and after the insertion is compared so that several searches started
    // together announce the change once: with three providers the first emits the signal and the
    // other two stay silent.
    const bool wasSearchInProgress = isSearchInProgress();
    const auto connection = connect(job, &JsonApiJob::jsonReceived, this,
        [this, job, providerId, appendResults](const QJsonDocument &json, int statusCode) {
            onProviderSearched(job, providerId, appendResults, json, statusCode);
        });
    // The connection is entered before the job starts, so the reply handler finds the entry it has
    // to remove.
    _searchJobConnections.insert(providerId, connection);
    if (isSearchInProgress() && !wasSearchInProgress)
        emit isSearchInProgressChanged();

    job->start();
}

// Takes the reply of one provider, for a first or a following page. The bookkeeping comes before
// the status check, so a failed request also counts as finished and cannot leave the model
// searching.
void UnifiedSearchResultsListModel::onProviderSearched(const JsonApiJob *job, const QString &providerId,
    bool appendResults, const QJsonDocument &json, int statusCode)
{
    if (providerId.isEmpty())
        return;

    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.remove(providerId);
        // The searches are over only when the last provider has answered, however many rows are
        // already shown.
        if (_searchJobConnections.isEmpty())
            emit isSearchInProgressChanged();
    }

    if (!_currentFetchMoreInProgressProviderId.isEmpty() && _currentFetchMoreInProgressProviderId == providerId) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }

    if (statusCode == 200) {
        const QJsonObject data
            = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        if (!data.isEmpty())
            ingestProviderResults(data, providerId, appendResults);
        return;
    }

    qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Search has failed for '%2'. Error: %3")
                                       .arg(QString::number(statusCode), _searchTerm, job->errorString());
    // A failure adds a line of error text and leaves the rows of the other providers in place.
    appendError(tr("Search has failed for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
}

// Updates the provider's paging state from the reply and turns its entries into rows. The paging
// state must be settled first, because both block methods read it to decide about the trigger row.
void UnifiedSearchResultsListModel::ingestProviderResults(const QJsonObject &data, const QString &providerId,
    bool appendResults)
{
    // A missing cursor reads as 0, which means that no further page can be requested.
    const qint32 cursor = data.value(QStringLiteral("cursor")).toInt();
    const QJsonArray entries = data.value(QStringLiteral("entries")).toArray();

    auto &provider = _providers[providerId];
    // The index operator above creates a blank record for an unknown id. It is taken out again
    // here, since a following page of an unknown provider has no block to join.
    if (provider.id.isEmpty() && appendResults) {
        _providers.remove(providerId);
        return;
    }

    // An empty page ends the paging. When it was a following page, the trigger row goes too, as
    // there is nothing left to load.
    if (entries.isEmpty()) {
        provider.isPaginated = false;
        if (appendResults)
            dropFetchMoreRow(providerId);
        return;
    }

    provider.isPaginated = data.value(QStringLiteral("isPaginated")).toBool();
    provider.cursor = cursor;
    // The first cursor serves as the page size, because after one page a cursor that counts
    // entries equals the number of entries on it.
    if (provider.pageSize == -1)
        provider.pageSize = cursor;
    // A page that is not full is taken as the last, whatever the server says. With a first cursor
    // of 10 the page size is 10; a second page of 7 entries then switches paging off, and its
    // trigger row is removed.
    if ((provider.pageSize != -1 && entries.size() < provider.pageSize) || entries.size() < minimumPaginatedPageSize)
        provider.isPaginated = false;

    const QUrl server = serverUrl();
    QList<UnifiedSearchResultRecord> rows;
    for (const auto &value : entries) {
        const QJsonObject entry = value.toObject();
        if (entry.isEmpty())
            continue;
        UnifiedSearchResultRecord row;
        row.providerId = provider.id;
        row.providerName = provider.name;
        row.order = provider.order;
        row.isRounded = entry.value(QStringLiteral("rounded")).toBool();
        row.title = entry.value(QStringLiteral("title")).toString();
        row.subline = entry.value(QStringLiteral("subline")).toString();
        row.resourceUrl = absoluteResourceUrl(entry.value(QStringLiteral("resourceUrl")).toString(), server);
        const QString thumbnail = entry.value(QStringLiteral("thumbnailUrl")).toString();
        const QString icon = entry.value(QStringLiteral("icon")).toString();
        // Both variants are stored, so a switch between dark and light needs no new search.
        std::tie(row.darkIcons, row.darkIconsIsThumbnail) = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, server,
            true);
        std::tie(row.lightIcons, row.lightIconsIsThumbnail) = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, server,
            false);
        rows.append(row);
    }

    if (appendResults)
        extendProviderBlock(rows, provider);
    else
        insertProviderBlock(rows, provider);
}

// Adds a provider's first page as one block. The rows are taken by value because the trigger row
// may be appended to them.
void UnifiedSearchResultsListModel::insertProviderBlock(QList<UnifiedSearchResultRecord> rows,
    const UnifiedSearchProviderRecord &provider)
{
    if (provider.cursor > 0 && provider.isPaginated) {
        UnifiedSearchResultRecord trigger;
        trigger.type = UnifiedSearchResultRecord::FetchMoreTrigger;
        // The trigger carries the provider's id, name and order, so later blocks are sorted around
        // it as around the results, and it can be found again by id.
        trigger.providerId = provider.id;
        trigger.providerName = provider.name;
        trigger.order = provider.order;
        rows.append(trigger);
    }
    if (rows.isEmpty())
        return;

    // The list is kept sorted by order and then by name, and the block goes before the first row
    // that sorts after it. Between rows of order 0 and rows of order 10, a provider of order 5
    // lands before the first row of order 10. If no row sorts after it, it goes to the end.
    int insertAt = _rows.size();
    for (int i = 0; i < _rows.size(); ++i) {
        const auto &existing = _rows.at(i);
        if (existing.order > provider.order
            || (existing.order == provider.order && existing.providerName.compare(provider.name) > 0)) {
            insertAt = i;
            break;
        }
    }

    // The last index is inclusive: three rows inserted at 4 are announced as 4 to 6. An empty list
    // would give a reversed range, which is why it returned earlier.
    beginInsertRows(QModelIndex(), insertAt, insertAt + rows.size() - 1);
    for (int i = 0; i < rows.size(); ++i)
        _rows.insert(insertAt + i, rows.at(i));
    endInsertRows();
}

void UnifiedSearchResultsListModel::extendProviderBlock(const QList<UnifiedSearchResultRecord> &rows,
    const UnifiedSearchProviderRecord &provider)
{
    if (rows.isEmpty())
        return;

    // The new rows go behind the provider's last result and thus before its trigger, which stays
    // at the end of the block. With results in rows 3 to 7 and the trigger in row 8, five new rows
    // take 8 to 12 and the trigger moves to 13.
    int lastResult = -1;
    for (int i = _rows.size() - 1; i >= 0; --i) {
        if (_rows.at(i).providerId == provider.id && _rows.at(i).type == UnifiedSearchResultRecord::Default) {
            lastResult = i;
            break;
        }
    }
    // Without a result row of this provider there is no block to extend, and the page is
    // discarded.
    if (lastResult < 0)
        return;

    const int insertAt = lastResult + 1;
    beginInsertRows(QModelIndex(), insertAt, insertAt + rows.size() - 1);
    for (int i = 0; i < rows.size(); ++i)
        _rows.insert(insertAt + i, rows.at(i));
    endInsertRows();

    // While more pages remain, the existing trigger row is kept and used again for the next one.
    if (!provider.isPaginated)
        dropFetchMoreRow(provider.id);
}

void UnifiedSearchResultsListModel::dropFetchMoreRow(const QString &providerId)
{
    for (int i = _rows.size() - 1; i >= 0; --i) {
        if (_rows.at(i).providerId == providerId && _rows.at(i).type == UnifiedSearchResultRecord::FetchMoreTrigger) {
            beginRemoveRows(QModelIndex(), i, i);
            _rows.removeAt(i);
            endRemoveRows();
            // A provider has at most one trigger row, so the search ends here and the shifted
            // indexes are not used again.
            return;
        }
    }
}

void UnifiedSearchResultsListModel::fetchMoreTriggerClicked(const QString &providerId)
{
    // One page is loaded at a time: a click is ignored while a search runs or another page is
    // still awaited.
    if (isSearchInProgress() || !_currentFetchMoreInProgressProviderId.isEmpty())
        return;
    const auto it = _providers.constFind(providerId);
    // Without a cursor the request would fetch the first page again.
    if (it == _providers.constEnd() || !it->isPaginated || it->cursor <= 0)
        return;
    // The mark is set before the request starts, so that the reply handler finds it and clears it.
    _currentFetchMoreInProgressProviderId = providerId;
    emit currentFetchMoreInProgressProviderIdChanged();
    searchProvider(providerId, it->cursor);
}

// Shows a file result in its local folder when that folder is synced here, and opens other results
// in the browser. A file result without a matching local folder goes to the browser as well.
void UnifiedSearchResultsListModel::resultClicked(const QString &providerId, const QUrl &resourceUrl) const
{
    const QUrlQuery query(resourceUrl);
    // The values are fully decoded because they are compared with plain path names, not with URL
    // text.
    const QString dir = query.queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded);
    const QString scrollTo = query.queryItemValue(QStringLiteral("scrollto"), QUrl::FullyDecoded);

    if (providerId.contains(QLatin1String("file"), Qt::CaseInsensitive) && !dir.isEmpty() && !scrollTo.isEmpty()) {
        if (!_accountState || !_accountState->account())
            return;
        const QString directory = directoryOfFileResult(dir, scrollTo);
        const QStringList localPaths = directory.isNull() || !_folderMan
            ? QStringList()
            : _folderMan->localPathsForServerPath(directory, _accountState->account());
        // Only a folder is shown: the server's text must not make us open (run) a synced file.
        if (!localPaths.isEmpty() && QFileInfo(localPaths.first()).isDir()) {
            qCInfo(lcUnifiedSearch) << "Opening file:" << localPaths.first();
            QDesktopServices::openUrl(QUrl::fromLocalFile(localPaths.first()));
            return;
        }
    }
    Utility::openBrowser(resourceUrl);
}

// Disconnects the reply handlers and forgets them. The jobs are not aborted here; their replies
// just no longer reach the model. The signal is sent only when a search was recorded as running.
void UnifiedSearchResultsListModel::dropRunningSearches()
{
    for (const auto &connection : std::as_const(_searchJobConnections)) {
        if (connection)
            disconnect(connection);
    }
    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.clear();
        emit isSearchInProgressChanged();
    }
}

void UnifiedSearchResultsListModel::clearRows()
{
    // An already empty list is left alone, so that attached views are not reset for nothing.
    if (_rows.isEmpty())
        return;
    beginResetModel();
    _rows.clear();
    endResetModel();
}

void UnifiedSearchResultsListModel::appendError(const QString &line)
{
    // Several providers can fail for one term, so the lines add up until setSearchTerm clears
    // them.
    _errorString += line + QLatin1Char('\n');
    emit errorStringChanged();
}

// Gives an empty URL when there is no account; the helpers that resolve icons and result links
// take that as having no server to resolve against.
QUrl UnifiedSearchResultsListModel::serverUrl() const
{
    if (!_accountState || !_accountState->account())
        return {};
    return _accountState->account()->url();
}

} // namespace Kiv
