/*
 * Answers file manager extensions over a local socket, one request per connection. A connection's
 * bytes are gathered until they form a JSON document, which processRequest() hands to the
 * thumbnail or the custom-state path. Thumbnails are fetched from the server; share and lock
 * states come from the sync journal, after a directory listing has refreshed it when the stored
 * state is too old. Sockets that wait for a listing are kept in _waitingSockets and answered by
 * answerWaiters(). Replies go out through sendJsonMessageWithVersion(), which also ends the
 * connection, so a request must be answered once and its socket not used afterwards.
 */
#include "socketapi/shellextensionsserver.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "network/simplenetworkjob.h"
#include "peercredentials.h"
#include "remotepermissions.h"
#include "shellextensionutils.h"
#include "singleinstance/sessionkey.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <memory>

// The QtInfoMsg threshold keeps debug messages of this category off unless logging rules turn them
// on.
Q_LOGGING_CATEGORY(lcShellExtServer, "corvane.gui.shellextensions.server", QtInfoMsg)

namespace Kiv {

using namespace VfsShellExtensions;

namespace {
// The permission word's "shared" bit.
constexpr auto sharedPermission = RemotePermissions::IsShared;

// Relies on the folder root ending in a slash: with root "/home/u/Sync/" the path
// "/home/u/Sync/a/b.txt" gives "a/b.txt". A path outside the folder gives a null string, for which
// callers then find no usable record.
QString relativeToFolder(const QString &path, const Folder *folder)
{
    const QString root = folder->canonicalLocalPath();
    return path.startsWith(root) ? path.mid(root.size()) : QString();
}

/// The account-relative remote directory that holds relativePath ("/" for the account root).
QString remoteParentDirectory(const Folder *folder, const QString &relativePath)
{
    // With remote path "/Docs" and "a/b.txt" the parts are Docs, a and b.txt, and the result is
    // "Docs/a". There is no leading slash, so the caller adds one before listing. With remote path
    // "/" and "b.txt" only one part remains and the result is "/".
    const QString joined = QDir(folder->remotePath()).filePath(relativePath);
    QStringList parts = joined.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return QStringLiteral("/");
    parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

/// A listed server path made relative to the folder's root; null when it lies outside the folder.
QString listedPathInFolder(const QString &name, const Account &account, const Folder *folder)
{
    // Names may come with the DAV root in front; everything up to its end is cut, and a name
    // without it is taken as it is.
    const QString davRoot = account.davPathRoot();
    const int at = name.indexOf(davRoot);
    QString path = at < 0 ? name : name.mid(at + davRoot.size());
    const QString remote = Utility::noTrailingSlashPath(folder->remotePath());
    // A folder that syncs the account root needs no prefix check. For any other, the added slash
    // keeps "/Docs2/x" from counting as part of "/Docs".
    if (!remote.isEmpty() && remote != QLatin1String("/")) {
        if (path != remote && !path.startsWith(remote + QLatin1Char('/')))
            return {};
        path = path.mid(remote.size());
    }
    // The folder's own entry ends up as an empty string here, which the listing handler skips just
    // like an entry outside the folder.
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}
} // namespace

// Without a private directory the object still exists but never listens, and serverPath() stays
// empty. The same holds when listen() fails, which is only logged.
ShellExtensionsServer::ShellExtensionsServer(FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _folderMan(folderMan)
{
    const QString directory = SharedTools::instanceDirectory();
    if (directory.isEmpty()) {
        qCWarning(lcShellExtServer) << "No private folder for the shell extensions server";
        return;
    }
    const QString path = directory + QLatin1Char('/') + localServerName();
    // The option is applied when the socket is made, so it has to be set before listen().
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    // Only the first instance makes this server, so a socket left at the path is a crashed one's.
    QLocalServer::removeServer(path);
    if (!_server.listen(path))
        qCWarning(lcShellExtServer) << "Shell extensions server could not listen on" << path << _server.errorString();
    connect(&_server, &QLocalServer::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

// Waiting sockets are forgotten without a reply. Callbacks of listings still running have this
// object as context, so Qt disconnects them when it is destroyed.
ShellExtensionsServer::~ShellExtensionsServer()
{
    _waitingSockets.clear();
    if (_server.isListening())
        _server.close();
}

QString ShellExtensionsServer::serverPath() const
{
    return _server.isListening() ? _server.fullServerName() : QString();
}

bool ShellExtensionsServer::isListening() const
{
    return _server.isListening();
}

void ShellExtensionsServer::slotNewConnection()
{
    // Several clients may be pending by the time the slot runs, so the queue is emptied. A refused
    // peer must not end the loop for those behind it.
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        // Checked before anything is read, so another user's bytes never reach the parser.
        if (!peerIsSameUser(socket->socketDescriptor())) {
            qCWarning(lcShellExtServer) << "Refusing a connection from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The request is collected as it arrives; the GUI thread never blocks on a slow client.
        auto *timer = new QTimer(socket);
        // The timer is a child of the socket and goes away with it. It limits the time for the
        // whole request and is not restarted when a part arrives, so a client sending one byte at
        // a time still runs out of time.
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [this, socket] {
            qCWarning(lcShellExtServer) << "No complete request from the shell extension in time";
            sendEmptyDataAndCloseSession(socket);
        });
        // Shared ownership keeps the collected bytes alive between calls for as long as the
        // readyRead handler exists.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, timer, buffer] {
            buffer->append(socket->readAll());
            // The whole buffer is parsed again on each arrival, only to learn whether it is
            // complete; processRequest() parses it once more for its content.
            QJsonParseError error{};
            QJsonDocument::fromJson(*buffer, &error);
            // Wait for the rest unless the document is complete or can never become one.
            const bool incomplete = error.error == QJsonParseError::UnterminatedObject
                || error.error == QJsonParseError::UnterminatedArray
                || error.error == QJsonParseError::UnterminatedString
                || (error.error != QJsonParseError::NoError && error.offset >= buffer->trimmed().size());
            // An error located before the end of the received text cannot be cured by more bytes.
            // Such a request goes on to processRequest(), which answers it with the empty reply at
            // once instead of leaving the client to the timeout.
            if (incomplete)
                return;
            // Stopping the timer and dropping the readyRead handler keep the connection to one
            // answer: neither a late timeout nor further bytes can start another.
            timer->stop();
            disconnect(socket, &QIODevice::readyRead, this, nullptr);
            processRequest(socket, *buffer);
        });
        // The socket deletes itself as soon as the client leaves, which is why code that answers
        // later holds it through a QPointer.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        timer->start(_requestTimeoutMs);
        // Bytes that came before the handler was connected would raise no new signal by
        // themselves. The queued call delivers them once control is back in the event loop.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, &QLocalSocket::readyRead, Qt::QueuedConnection);
    }
}

// Takes the first folder in the map whose root is a prefix of the path. An empty result means no
// folder, or no folder manager, and makes the callers send the empty reply.
QString ShellExtensionsServer::folderAliasForPath(const QString &path) const
{
    FolderMan *folderMan = _folderMan;
    if (!folderMan)
        return {};
    for (Folder *folder : folderMan->folderMap()) {
        if (path.startsWith(folder->canonicalLocalPath()))
            return folder->alias();
    }
    return {};
}

// The protocol version is checked before any key is looked at. A message that holds both request
// keys is treated as a thumbnail request, since that key is tested first.
void ShellExtensionsServer::processRequest(QLocalSocket *socket, const QByteArray &request)
{
    const QVariantMap message = QJsonDocument::fromJson(request).toVariant().toMap();

    if (Protocol::validateProtocolVersion(message)) {
        if (message.contains(QLatin1String(Protocol::ThumbnailProviderRequestKey))) {
            const QVariantMap thumbnailRequest
                = message.value(QLatin1String(Protocol::ThumbnailProviderRequestKey)).toMap();
            // Clients may send backslashes on Windows, while folder roots are compared with
            // forward slashes.
            const QString path = QDir::fromNativeSeparators(
                thumbnailRequest.value(QLatin1String(Protocol::ThumbnailProviderRequestFilePathKey)).toString());
            const QVariantMap size
                = thumbnailRequest.value(QLatin1String(Protocol::ThumbnailProviderRequestFileSizeKey)).toMap();
            const QString alias = folderAliasForPath(path);
            // A size object without width or height passes here, as toInt() turns the missing
            // value into 0; processThumbnailRequest() then refuses it.
            if (path.isEmpty() || size.isEmpty() || alias.isEmpty()) {
                sendEmptyDataAndCloseSession(socket);
                return;
            }
            processThumbnailRequest(socket,
                {path, QSize(size.value(QStringLiteral("width")).toInt(), size.value(QStringLiteral("height")).toInt()),
                    alias});
            return;
        }
        if (message.contains(QLatin1String(Protocol::CustomStateProviderRequestKey))) {
            const QVariantMap stateRequest
                = message.value(QLatin1String(Protocol::CustomStateProviderRequestKey)).toMap();
            const QString path = QDir::fromNativeSeparators(
                stateRequest.value(QLatin1String(Protocol::FilePathKey)).toString());
            const QString alias = path.isEmpty() ? QString() : folderAliasForPath(path);
            if (alias.isEmpty()) {
                sendEmptyDataAndCloseSession(socket);
                return;
            }
            processCustomStateRequest(socket, {path, alias});
            return;
        }
    }
    // Reached for a failed version check and for a message with neither request key. The client
    // still gets a reply and need not wait.
    qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message;
    sendEmptyDataAndCloseSession(socket);
}

// The reply lists numbers: 0 for locked, 1 for shared. A file that is both gives [0, 1], one that
// is neither an empty list, which still differs from the empty reply sent for unknown files.
QVariantMap ShellExtensionsServer::customStateOf(const SyncJournalFileRecord &record)
{
    QVariantList states;
    if (record._lockstate._locked)
        states.append(0);
    if (record._isShared)
        states.append(1);
    return {{QLatin1String(Protocol::CustomStateDataKey),
        QVariantMap{{QLatin1String(Protocol::CustomStateStatesKey), states}}}};
}

// Answers from the journal when the stored share state is fresh or the directory is already being
// listed. Otherwise the socket is parked, the parent directory is listed and the reply follows
// from answerWaiters().
void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    FolderMan *folderMan = _folderMan;
    Folder *folder = folderMan && !info.folderAlias.isEmpty() ? folderMan->folderByAlias(info.folderAlias) : nullptr;
    if (info.path.isEmpty() || !folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    const QString relativePath = relativeToFolder(info.path, folder);
    SyncJournalFileRecord record;
    if (!folder->journal()->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relativePath;
        sendEmptyDataAndCloseSession(socket);
        return;
    }

    // With the default interval of 120000 ms, a state fetched 90 seconds ago is answered from the
    // journal and one fetched 130 seconds ago leads to a listing. A new interval set by the setter
    // counts from the next request on.
    if (QDateTime::currentMSecsSinceEpoch() - record._lastShareStateFetchedTimestamp < _shareStateRefreshIntervalMs) {
        qCInfo(lcShellExtServer)
            << record.path() << " record._lastShareStateFetchedTimestamp has less than " << _shareStateRefreshIntervalMs
            << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from SyncJournal.";
        sendJsonMessageWithVersion(socket, customStateOf(record));
        return;
    }

    const QString p = remoteParentDirectory(folder, relativePath);
    // A second request for a directory being listed is not parked: it gets the stored state at
    // once, which may be older than what the listing brings.
    if (_runningListings.contains(p)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << p;
        sendJsonMessageWithVersion(socket, customStateOf(record));
        return;
    }

    // Waiters are keyed by folder and directory, so a listing answers only the sockets it refreshed.
    const QString alias = folder->alias();
    const QString listingKey = alias + QLatin1Char('\n') + p;
    // Registered before the job starts, so that whichever handler finishes the listing finds this
    // socket.
    _waitingSockets[listingKey].append({socket, relativePath});

    const AccountPtr account = folder->accountState()->account();
    // remoteParentDirectory() leaves out the leading slash except for the root, so it is put back
    // here.
    const QString listingPath = p == QLatin1String("/") ? p : QLatin1Char('/') + p;
    auto *job = new LsColJob(account, listingPath);
    job->setProperties(
        {Dav::serverProperty("share-types"), Dav::serverProperty("permissions"), Dav::serverProperty("is-mount-root")});
    connect(job, &LsColJob::directoryListingIterated, this,
        [this, alias, p, listingKey, account](const QString &name, const QMap<QString, QString> &properties) {
            // The folder is looked up by alias for every entry instead of being captured as a
            // pointer, because it may be removed while the listing runs.
            FolderMan *folderMan = _folderMan;
            Folder *listedFolder = folderMan ? folderMan->folderByAlias(alias) : nullptr;
            if (!listedFolder) {
                qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
                return;
            }
            const QString entryPath = listedPathInFolder(name, *account, listedFolder);
            if (entryPath.isEmpty())
                return;
            SyncJournalFileRecord entry;
            // Entries the journal does not know are skipped: the listing refreshes existing
            // records and adds none.
            if (!listedFolder->journal()->getFileRecord(entryPath, &entry) || !entry.isValid())
                return;
            QVariantMap otherProperties;
            for (auto it = properties.cbegin(); it != properties.cend(); ++it)
                otherProperties.insert(it.key(), it.value());
            // The other listed properties go into the parse as well, since the permission string
            // alone does not say everything about mounted entries.
            const auto permissions = properties.find(QStringLiteral("permissions"));
            const bool sharedByPermission = permissions != properties.end()
                && RemotePermissions::fromServerString(*permissions, RemotePermissions::WildGuessMountedSubProperty,
                    otherProperties)
                       .hasPermission(sharedPermission);
            // Share types on the entry mean this user shared it. An entry with the shared
            // permission but no share types is thus _isShared without _sharedByMe, the combination
            // the context menu takes for a received share.
            const bool hasShareTypes = !properties.value(QStringLiteral("share-types")).isEmpty();
            entry._sharedByMe = hasShareTypes;
            entry._isShared = sharedByPermission || hasShareTypes;
            // Every known entry of the directory gets the new time, so requests for its siblings
            // are answered from the journal for the next interval.
            entry._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            // A failed write ends the wait at once with what the journal holds. answerWaiters()
            // removes the waiters, so the end of the listing does not answer them again.
            if (!listedFolder->journal()->setFileRecord(entry)) {
                qCWarning(lcShellExtServer) << "Could not set file record for path: " << entry.path();
                emit directoryListingIterationFinished(alias);
                answerWaiters(listingKey, alias);
            }
        });
    connect(job, &LsColJob::finishedWithError, this, [this, alias, p, listingKey](QNetworkReply *reply) {
        // The directory is released before anyone is told, so a request made in answer to the
        // signal can start a new listing. After an error the waiters still get the state stored in
        // the journal.
        _runningListings.removeAll(p);
        qCWarning(lcShellExtServer) << "LSCOL job error" << (reply ? reply->errorString() : QString())
                                    << (reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0)
                                    << (reply ? reply->error() : QNetworkReply::NoError);
        emit directoryListingIterationFinished(alias);
        answerWaiters(listingKey, alias);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, alias, p, listingKey] {
        _runningListings.removeAll(p);
        emit directoryListingIterationFinished(alias);
        answerWaiters(listingKey, alias);
    });
    // Marked as running before start(), so the finishing handlers always have an entry to remove.
    _runningListings.append(p);
    job->start();
}

void ShellExtensionsServer::answerWaiters(const QString &listingKey, const QString &folderAlias)
{
    // take() removes the list as it reads it, so each waiter is answered at most once even when
    // several handlers call this for the same key.
    const QList<Waiter> waiters = _waitingSockets.take(listingKey);
    FolderMan *folderMan = _folderMan;
    Folder *folder = folderMan ? folderMan->folderByAlias(folderAlias) : nullptr;
    for (const Waiter &waiter : waiters) {
        // The client may have disconnected during the listing.
        if (!waiter.socket)
            continue;
        // The record is read again, since the one from the time of the request lacks what the
        // listing stored.
        SyncJournalFileRecord record;
        if (folder && folder->journal()->getFileRecord(waiter.relativePath, &record) && record.isValid()) {
            qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << waiter.socket->socketDescriptor()
                                     << " and record: " << record.path();
            sendJsonMessageWithVersion(waiter.socket, customStateOf(record));
        } else {
            qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << waiter.relativePath;
            sendEmptyDataAndCloseSession(waiter.socket);
        }
    }
}

// Turns a local path into the server's file id through the journal and asks the server for a
// preview in the requested size. The reply is sent from the job's callback.
void ShellExtensionsServer::processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info)
{
    FolderMan *folderMan = _folderMan;
    Folder *folder = folderMan && !info.folderAlias.isEmpty() ? folderMan->folderByAlias(info.folderAlias) : nullptr;
    if (info.path.isEmpty() || info.size.width() <= 0 || info.size.height() <= 0 || !folder) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    // Links are resolved so that the path matches the folder's canonical root. canonicalFilePath()
    // is empty for a file that does not exist; the path as sent is used then.
    const QString canonical = QFileInfo(info.path).canonicalFilePath();
    const QString relativePath = relativeToFolder(canonical.isEmpty() ? info.path : canonical, folder);
    SyncJournalFileRecord record;
    if (!folder->journal()->getFileRecord(relativePath, &record) || !record.isValid()) {
        sendEmptyDataAndCloseSession(socket);
        return;
    }
    const AccountPtr account = folder->accountState()->account();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("fileId"), QString::fromUtf8(record._fileId));
    query.addQueryItem(QStringLiteral("x"), QString::number(info.size.width()));
    query.addQueryItem(QStringLiteral("y"), QString::number(info.size.height()));
    query.addQueryItem(QStringLiteral("a"), QStringLiteral("true"));
    const QUrl url = Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/core/preview"), query);

    // The network answer may come after the client has left and the socket has been deleted.
    QPointer<QLocalSocket> guard(socket);
    auto *job = new SimpleNetworkJob(account);
    job->prepareRequest("GET", url);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        if (!guard)
            return;
        // An error page or a JSON error has another content type and becomes the empty reply, so
        // the client never takes it for image data. Base64 is plain ASCII, so the Latin-1
        // conversion loses nothing.
        if (reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("image/"))) {
            sendJsonMessageWithVersion(guard,
                {{QLatin1String(Protocol::ThumnailProviderDataKey), QString::fromLatin1(reply->readAll().toBase64())}});
        } else {
            sendEmptyDataAndCloseSession(guard);
        }
    });
    job->start();
}

// Writing the reply and closing belong together: a client gets one message per connection. The
// null check covers guarded sockets that are already gone.
void ShellExtensionsServer::sendJsonMessageWithVersion(QLocalSocket *socket, const QVariantMap &message)
{
    if (!socket)
        return;
    socket->write(Protocol::serializeMessage(message));
    closeSession(socket);
}

// Even a refusal sends a serialized, empty message, so the client can tell it from a broken
// connection.
void ShellExtensionsServer::sendEmptyDataAndCloseSession(QLocalSocket *socket)
{
    sendJsonMessageWithVersion(socket, {});
}

void ShellExtensionsServer::closeSession(QLocalSocket *socket)
{
    // disconnectFromServer writes what is pending before it closes; nothing here blocks.
    socket->disconnectFromServer();
}

} // namespace Kiv
