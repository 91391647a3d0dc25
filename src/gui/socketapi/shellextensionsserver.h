#pragma once

#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

class QLocalSocket;
class QTimer;

namespace Kiv {

class FolderMan;
class SyncJournalFileRecord;

/// Serves the file manager's thumbnail and custom-state handlers: one JSON request and one JSON reply
/// per connection (protocol in common/shellextensionutils.h). Made by the application with no parent;
/// the files it answers about are those of `folderMan`'s folders (not owned, may be null or go away).
///
/// The server is a local socket named VfsShellExtensions::localServerName() in the user's private
/// runtime folder, made with user-only access; connections from another user are closed at once.
/// Requests are read without blocking the GUI thread: a connection has 30000 ms to send a complete
/// JSON object, else it gets the empty reply.
class ShellExtensionsServer : public QObject {
    Q_OBJECT
public:
    struct CustomStateRequestInfo {
        QString path;
        QString folderAlias;
    };

    struct ThumbnailRequestInfo {
        QString path;
        QSize size;
        QString folderAlias;
    };

    static constexpr int requestTimeoutMs = 30000;

    explicit ShellExtensionsServer(FolderMan *folderMan, QObject *parent = nullptr);
    ~ShellExtensionsServer() override;

    /// The socket's full path; empty when the server could not listen.
    QString serverPath() const;
    bool isListening() const;

    /// Test seam: the age below which a stored share state is answered without a listing.
    void setShareStateRefreshIntervalMs(qint64 interval) { _shareStateRefreshIntervalMs = interval; }
    /// Test seam for the wait for a complete request.
    void setRequestTimeoutMs(int timeout) { _requestTimeoutMs = timeout; }

signals:
    void directoryListingIterationFinished(const QString &folderAlias);

public slots:
    void slotNewConnection();

private:
    struct Waiter {
        QPointer<QLocalSocket> socket;
        QString relativePath;
    };

    void processRequest(QLocalSocket *socket, const QByteArray &request);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info);
    void processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info);
    void answerWaiters(const QString &listingKey, const QString &folderAlias);
    void sendJsonMessageWithVersion(QLocalSocket *socket, const QVariantMap &message);
    void sendEmptyDataAndCloseSession(QLocalSocket *socket);
    void closeSession(QLocalSocket *socket);
    static QVariantMap customStateOf(const SyncJournalFileRecord &record);
    QString folderAliasForPath(const QString &path) const;

    QPointer<FolderMan> _folderMan;
    QLocalServer _server;
    QStringList _runningListings;
    /// Sockets waiting for the listing of (folder alias, remote directory).
    QHash<QString, QList<Waiter>> _waitingSockets;
    qint64 _shareStateRefreshIntervalMs = 120000;
    int _requestTimeoutMs = requestTimeoutMs;
};

} // namespace Kiv
