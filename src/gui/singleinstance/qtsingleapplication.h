#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>

class QWidget;

namespace SharedTools {

class QtLocalPeer;

/// Application base that makes the program run once per user. Every instance records its process
/// id in a list shared by all instances of `appId` (1024 bytes: at most 127 ids, ended by 0) and
/// serves messages under its own peer name; a new instance finds the first running one in that
/// list and can hand it a message.
///
/// The list is a file in the private instance folder, read and written under the instance lock.
/// A System V segment, which is what shared memory is here, is found by 16 bits of a key file's
/// inode: unrelated programs would share one list and drop each other's ids, and a killed
/// instance would leave its segment behind until the machine restarts.
class QtSingleApplication : public QApplication {
    Q_OBJECT

public:
    /// Number of process ids the instance list holds, besides its 0 end mark.
    static constexpr int MaxInstances = 127;

    QtSingleApplication(const QString &appId, int &argc, char **argv);
    ~QtSingleApplication() override;

    /// Whether the instance with process id `pid` runs; -1 stands for the first running instance
    /// found at construction (false when there was none).
    bool isRunning(qint64 pid = -1);

    /// The first running instance found at construction; -1 when there was none.
    qint64 firstRunningProcessId() const { return _firstPeer; }
    QString applicationId() const { return _appId; }

    void setActivationWindow(QWidget *window);
    QWidget *activationWindow() const;

public slots:
    /// Sends `message` to the instance `pid` (-1: the first running one); true when acknowledged.
    bool sendMessage(const QString &message, int timeout = 5000, qint64 pid = -1);
    /// Brings the activation window, if one is set, out of its minimised state and to the front.
    void activateWindow();

signals:
    /// A message from another instance; `socket` is the connection it came on.
    void messageReceived(const QString &message, QObject *socket);

private:
    void registerInstance(qint64 *list);
    int compactInstanceList(qint64 *list, qint64 skipPid);
    QString peerId(qint64 pid) const;

    qint64 _firstPeer = -1;
    QtLocalPeer *_pidPeer = nullptr;
    QPointer<QWidget> _activationWindow;
    QString _appId;
    QString _listPath; // empty: no list (no private folder, or it could not be opened)
};

} // namespace SharedTools
