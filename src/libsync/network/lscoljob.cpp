/*
 * Lists one folder: start() sends the PROPFIND, finished() accepts only a 207 and takes the body,
 * and deliver() stores the parsed listing and emits the signals. Parsing runs inline or on a
 * worker thread, but delivery happens on the job's thread either way. The tables behind sizeOf(),
 * sizes() and fileIds() are built from the stored listing by index() at the first lookup.
 */
#include "network/lscoljob.h"

#include "network/accessmanager.h"
#include "network/curltransport.h"
#include "network/lscolxmlparser.h"
#include "network/propfindjob.h"

#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcLsColJob, "corvane.sync.networkjob.lscol", QtInfoMsg)

QString withTrailingSlash(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    return path;
}
} // namespace

LsColJob::LsColJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    _properties = {
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        Dav::serverProperty("size"),
        Dav::serverProperty("fileid"),
        Dav::serverProperty("id"),
        Dav::serverProperty("permissions"),
    };
}

void LsColJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

// _sizes doubles as the flag that both tables are built, so _fileIds must be read only after this
// call.
void LsColJob::index() const
{
    if (_sizes)
        return;
    // Set before the listing check, so a lookup without a listing finds an empty table rather than
    // an empty optional.
    _sizes.emplace();
    if (!_listing)
        return;
    for (const DavListing::Entry &entry : _listing->entries()) {
        const QByteArrayView *size = _listing->property(entry, "size");
        if (!size)
            size = _listing->property(entry, "getcontentlength");
        bool ok = false;
        const qint64 bytes = size ? size->toLongLong(&ok) : 0;
        // A missing or unreadable number leaves the path out, so sizeOf() answers -1 instead of a
        // false 0.
        if (ok)
            _sizes->insert(entry.path, bytes);
        const QByteArrayView *fileId = _listing->property(entry, "fileid");
        if (!fileId)
            fileId = _listing->property(entry, "id");
        if (fileId && !fileId->isEmpty())
            _fileIds.insert(entry.path, fileId->toByteArray());
    }
}

qint64 LsColJob::sizeOf(const QString &path) const
{
    index();
    return _sizes->value(path, -1);
}

QHash<QString, qint64> LsColJob::sizes() const
{
    index();
    return *_sizes;
}

QHash<QString, QByteArray> LsColJob::fileIds() const
{
    index();
    return _fileIds;
}

void LsColJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    if (_lane)
        request.setAttribute(AccessManager::TransferLaneAttribute, QVariant::fromValue(_lane));
    request.setRawHeader("Depth", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    sendRequest("PROPFIND", makeDavUrl(path()), request, PropfindJob::requestBody(_properties));
    AbstractNetworkJob::start();
}

bool LsColJob::finished()
{
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcLsColJob) << "Listing of" << path() << "finished, HTTP status" << httpStatus;

    // A plain 200 counts as a failure too, since a multistatus answer comes with 207.
    if (!r || r->error() != QNetworkReply::NoError || httpStatus != 207) {
        qCWarning(lcLsColJob) << "Listing of" << path() << "failed:" << errorString() << "HTTP status" << httpStatus;
        emit finishedWithError(r);
        return true;
    }
    // Taken, not peeked: a copy of a large listing would stay in the reply's buffer meanwhile. Read in
    // one piece where the reply knows its size, rather than grown block by block.
    const qint64 available = r->bytesAvailable();
    QByteArray body = available > 0 ? r->read(available) : QByteArray();
    if (r->bytesAvailable() > 0 || available <= 0)
        body += r->readAll();
    // Captures a copy of the step and not the job, because it may run on a worker thread while the
    // job changes or is destroyed.
    const auto parse = [step = _parsedStep](const QByteArray &xml) {
        Result<DavListing> parsed = DavListing::parse(xml);
        if (parsed.isValid() && step)
            step(*parsed);
        return parsed;
    };
    if (!_parseInBackground) {
        deliver(parse(body));
        return true;
    }
    using Parsed = std::shared_ptr<Result<DavListing>>;
    // The watcher is a child of the job: if the job is destroyed first, nothing is delivered.
    auto *watcher = new QFutureWatcher<Parsed>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        // result() returns a copy; the shared pointer makes that cheap and lets the listing be
        // moved out.
        const Parsed parsed = watcher->result();
        watcher->deleteLater();
        deliver(std::move(*parsed));
        deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(
        [body = std::move(body), parse] { return std::make_shared<Result<DavListing>>(parse(body)); }));
    // Keeps the job alive past this call; the handler above deletes it after delivery.
    return false;
}

void LsColJob::deliver(Result<DavListing> parsed)
{
    QNetworkReply *r = reply();
    if (!parsed.isValid()) {
        qCWarning(lcLsColJob) << "Could not parse the listing of" << path() << ":" << parsed.error();
        emit finishedWithError(r);
        return;
    }
    _listing = std::move(*parsed);
    // Drops tables built by a lookup made before the answer came, so index() reads the new
    // listing.
    _sizes.reset();
    _fileIds.clear();
    const DavListing &listing = *_listing;

    // Entry paths of folders end in "/", so the requested path needs one as well to compare equal.
    const QString folderPath = withTrailingSlash(r->url().path(QUrl::FullyDecoded));
    QStringList subfolders;
    bool sawFolderItself = false;
    for (const DavListing::Entry &entry : listing.entries()) {
        if (!entry.isCollection)
            continue;
        // Puts the folder itself first wherever the server listed it; a repeated entry for it is
        // appended like a sub-folder.
        if (entry.path == folderPath && !sawFolderItself) {
            subfolders.prepend(entry.path);
            sawFolderItself = true;
        } else {
            subfolders.append(entry.path);
        }
    }

    emit directoryListingParsed(listing);
    if (isSignalConnected(QMetaMethod::fromSignal(&LsColJob::directoryListingIterated))) {
        for (const DavListing::Entry &entry : listing.entries()) {
            QString name = entry.path;
            // The size check keeps a root path "/" from becoming an empty name.
            if (name.size() > 1 && name.endsWith(QLatin1Char('/')))
                name.chop(1);
            emit directoryListingIterated(name, listing.properties(entry));
        }
    }
    emit directoryListingSubfolders(subfolders);
    emit finishedWithoutError();
}

} // namespace Kiv
