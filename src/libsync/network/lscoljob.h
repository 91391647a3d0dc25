#pragma once

#include "vandrasynclib.h"

#include "network/abstractnetworkjob.h"
#include "network/davnamespace.h"
#include "network/lscolxmlparser.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace Kiv {

struct CurlLane;

/// PROPFIND with "Depth: 1" of one folder below the account's WebDAV root (path() is relative to
/// Account::davUrl(), for example "/Documents").
///
/// setProperties takes plain names for "DAV:" properties and "<namespace URI>:<name>" for others.
///
/// On success, in this order: directoryListingParsed with the whole listing; directoryListingIterated
/// (only built when connected) once per listed entry (the folder itself
/// included), with its fully decoded server path (beginning with the path of davUrl(), no
/// trailing "/") and its properties by local name; then directoryListingSubfolders with the full
/// paths of the folder itself (first) and of each sub-folder, each ending in "/"; then
/// finishedWithoutError. On failure (HTTP error, no answer, time-out, a reply that is not a
/// multistatus) only finishedWithError. The job deletes itself after its last signal.
class VANDRASYNC_EXPORT LsColJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit LsColJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);

    void setProperties(const QList<QByteArray> &properties);
    QList<QByteArray> properties() const { return _properties; }
    /// The answer is parsed on a worker thread and the signals come from the event loop afterwards,
    /// so the thread that owns the job is free meanwhile. Off by default: the signals then come
    /// from within the reply's finished().
    void setParseInBackground(bool background) { _parseInBackground = background; }
    /// Work on a listing that parsed, done where it was parsed (on the worker when parsing in the
    /// background) before any signal: it must touch nothing but its own captures.
    using ParsedStep = std::function<void(const DavListing &listing)>;
    void setParsedStep(ParsedStep step) { _parsedStep = std::move(step); }
    /// The lane the request waits in for its turn (AccessManager::TransferLaneAttribute); set before start.
    void setTransferLane(const std::shared_ptr<CurlLane> &lane) { _lane = lane; }

    void start() override;

    /// The "size" (else "getcontentlength") recorded for a listed path, keyed as the signals give
    /// it: folders with a trailing "/" as in directoryListingSubfolders, files without. -1 when the
    /// listing gave none.
    qint64 sizeOf(const QString &path) const;
    QHash<QString, qint64> sizes() const;
    /// The "fileid" (else "id") recorded for a listed path, keyed like sizes().
    QHash<QString, QByteArray> fileIds() const;

signals:
    /// Every listed entry (the folder itself included), with its fully decoded server path; a
    /// folder's path ends in "/". The listing lives as long as the job.
    void directoryListingParsed(const Kiv::DavListing &listing);
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

protected:
    bool finished() override;

private:
    /// Emits the signals of a finished listing from its parsed answer; false on a parse error.
    void deliver(Result<DavListing> parsed);
    void index() const;

    QList<QByteArray> _properties;
    bool _parseInBackground = false;
    ParsedStep _parsedStep;
    std::shared_ptr<CurlLane> _lane;
    std::optional<DavListing> _listing;
    /// Made from the listing when first asked for.
    mutable std::optional<QHash<QString, qint64>> _sizes;
    mutable QHash<QString, QByteArray> _fileIds;
};

} // namespace Kiv
