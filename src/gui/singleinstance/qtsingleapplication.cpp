#include "qtsingleapplication.h"

#include "qtlocalpeer.h"
#include "qtlockedfile.h"
#include "sessionkey.h"

#include <QFile>
#include <QWidget>

#include <array>

namespace SharedTools {

namespace {
constexpr int InstanceListBytes = 1024;
constexpr int InstanceSlots = InstanceListBytes / static_cast<int>(sizeof(qint64));

using InstanceArray = std::array<qint64, InstanceSlots>;

// Entries before the 0 end mark; a list without one (never written by us) counts as full.
int instanceCount(const qint64 *list)
{
    int count = 0;
    while (count < InstanceSlots && list[count] != 0)
        ++count;
    return count;
}

// The stored list is the array itself. A file shorter than the list (new, or cut short) reads as
// zeros after its end; a partial id at the cut is no running instance's and is dropped.
bool readInstanceList(QFile &file, InstanceArray &list)
{
    list.fill(0);
    return file.seek(0) && file.read(reinterpret_cast<char *>(list.data()), InstanceListBytes) >= 0;
}

bool writeInstanceList(QFile &file, const InstanceArray &list)
{
    return file.seek(0)
        && file.write(reinterpret_cast<const char *>(list.data()), InstanceListBytes) == InstanceListBytes;
}

// Opened only while the instance lock is held. Unbuffered, so the list goes out in one write.
bool openInstanceList(QFile &file)
{
    return file.open(QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
} // namespace

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv)
    , _appId(appId)
    , _listPath(instanceListPath(appId))
{
    if (_listPath.isEmpty()) {
        qCWarning(lcSingleInstance) << "No private folder for the instance list; running without it";
        return;
    }

    QtLockedFile lockFile(instancesLockFilePath(_appId));
    lockFile.open(QIODevice::ReadWrite);
    lockFile.lock(QtLockedFile::WriteLock, true);

    QFile listFile(_listPath);
    InstanceArray list;
    if (!openInstanceList(listFile) || !readInstanceList(listFile, list)) {
        qCWarning(lcSingleInstance).noquote()
            << "Failed to initialize instances shared memory: " + listFile.errorString();
        _listPath.clear();
        return;
    }

    const int count = instanceCount(list.data());
    for (int i = 0; i < count; ++i) {
        if (isRunning(list[i])) {
            _firstPeer = list[i];
            break;
        }
    }

    registerInstance(list.data());
    if (!writeInstanceList(listFile, list))
        qCWarning(lcSingleInstance) << "Could not write the instance list" << _listPath << listFile.errorString();

    _pidPeer = new QtLocalPeer(this, peerId(QCoreApplication::applicationPid()));
    connect(_pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    _pidPeer->isClient();

    lockFile.unlock();
}

QtSingleApplication::~QtSingleApplication()
{
    if (_listPath.isEmpty())
        return;
    QtLockedFile lockFile(instancesLockFilePath(_appId));
    lockFile.open(QIODevice::ReadWrite);
    lockFile.lock(QtLockedFile::WriteLock, true);
    QFile listFile(_listPath);
    InstanceArray list;
    if (openInstanceList(listFile) && readInstanceList(listFile, list)) {
        // The last instance out takes the file with it.
        if (compactInstanceList(list.data(), QCoreApplication::applicationPid()) == 0)
            listFile.remove();
        else
            writeInstanceList(listFile, list);
    }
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
