#include "qtsingleapplication.h"

#include "qtlocalpeer.h"
#include "qtlockedfile.h"
#include "sessionkey.h"

#include <QSharedMemory>
#include <QWidget>

namespace SharedTools {

namespace {
constexpr int InstanceListBytes = 1024;
constexpr int InstanceSlots = InstanceListBytes / static_cast<int>(sizeof(qint64));

// Entries before the 0 end mark; a list without one (never written by us) counts as full.
int instanceCount(const qint64 *list)
{
    int count = 0;
    while (count < InstanceSlots && list[count] != 0)
        ++count;
    return count;
}
} // namespace

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv)
    , _appId(appId)
{
    if (instanceDirectory().isEmpty()) {
        qCWarning(lcSingleInstance) << "No private folder for the instance list; running without it";
        return;
    }

    _instances = new QSharedMemory(SharedTools::instanceListKey(_appId), this);
    if (!_instances->create(InstanceListBytes, QSharedMemory::ReadWrite)
        && !_instances->attach(QSharedMemory::ReadWrite)) {
        qCWarning(lcSingleInstance).noquote()
            << "Failed to initialize instances shared memory: " + _instances->errorString();
        delete _instances;
        _instances = nullptr;
        return;
    }

    QtLockedFile lockFile(instancesLockFilePath(_appId));
    lockFile.open(QIODevice::ReadWrite);
    lockFile.lock(QtLockedFile::WriteLock, true);

    // A new segment is zero-filled, so the walk is empty for it. It is walked all the same: an
    // instance starting at the same moment may have attached and registered before we got the lock.
    auto *list = static_cast<qint64 *>(_instances->data());
    const int count = instanceCount(list);
    for (int i = 0; i < count; ++i) {
        if (isRunning(list[i])) {
            _firstPeer = list[i];
            break;
        }
    }

    registerInstance(list);

    _pidPeer = new QtLocalPeer(this, peerId(QCoreApplication::applicationPid()));
    connect(_pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    _pidPeer->isClient();

    lockFile.unlock();
}

QtSingleApplication::~QtSingleApplication()
{
    if (!_instances)
        return;
    QtLockedFile lockFile(instancesLockFilePath(_appId));
    lockFile.open(QIODevice::ReadWrite);
    lockFile.lock(QtLockedFile::WriteLock, true);
    compactInstanceList(static_cast<qint64 *>(_instances->data()), QCoreApplication::applicationPid());
    lockFile.unlock();
}

QString QtSingleApplication::peerId(qint64 pid) const
{
    return _appId + QLatin1Char('-') + QString::number(pid);
}

// Keeps, in their order, the entries that are not `skipPid` and whose instance runs.
// Called with the instance lock held. Returns the new count.
int QtSingleApplication::compactInstanceList(qint64 *list, qint64 skipPid)
{
    const int count = instanceCount(list);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 pid = list[i];
        if (pid != skipPid && isRunning(pid))
            list[kept++] = pid;
    }
    if (kept < InstanceSlots)
        list[kept] = 0;
    return kept;
}

// Adds the own process id at the end; called with the instance lock held. Ids of ended instances go
// first, and so does an earlier entry with the own id: that was an ended instance whose id this
// process now has, and left in place it would put a passing start ahead of the first instance. The
// list has room for 127 ids and its end mark: when every id is alive, this instance stays out of
// the list (it still serves its own peer name).
void QtSingleApplication::registerInstance(qint64 *list)
{
    const qint64 ownPid = QCoreApplication::applicationPid();
    const int count = compactInstanceList(list, ownPid);
    if (count >= MaxInstances) {
        qCWarning(lcSingleInstance) << "Instance list is full with" << count
                                    << "running instances; not adding process id" << ownPid;
        return;
    }
    list[count] = ownPid;
    list[count + 1] = 0;
}

bool QtSingleApplication::isRunning(qint64 pid)
{
    if (pid == -1) {
        pid = _firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(nullptr, peerId(pid));
    return peer.isClient();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout, qint64 pid)
{
    if (pid == -1) {
        pid = _firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(nullptr, peerId(pid));
    return peer.sendMessage(message, timeout, false);
}

void QtSingleApplication::setActivationWindow(QWidget *window)
{
    _activationWindow = window;
}

QWidget *QtSingleApplication::activationWindow() const
{
    return _activationWindow;
}

void QtSingleApplication::activateWindow()
{
    if (!_activationWindow)
        return;
    _activationWindow->setWindowState(_activationWindow->windowState() & ~Qt::WindowMinimized);
    _activationWindow->raise();
    _activationWindow->activateWindow();
}

} // namespace SharedTools
