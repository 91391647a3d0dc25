#pragma once

#include "itemtype.h"
#include "optional.h"
#include "pinstate.h"
#include "result.h"
#include "tarrowlib.h"
#include "vfsfileitem.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncFileStatus;
class SyncJournalDb;

/// What a folder hands its VFS object when it starts it.
struct VANDRA_TARROW_EXPORT VfsSetupParams {
    /// Absolute local path of the sync folder, "/" separated, with a trailing "/".
    QString _filesystemPath;
    QString _displayName;
    QString _alias;
    /// The folder's navigation-pane class id as text in braces.
    QString _navigationPaneClsid;
    /// The folder's path on the server, with a trailing "/".
    QString _remotePath;
    AccountPtr _account;
    /// Not owned: the folder's journal outlives its VFS object.
    SyncJournalDb *_journal = nullptr;
    QString _providerName;
    QString _providerVersion;
    bool _multipleAccountsRegistered = false;
};

/// One entry that local discovery found; statTypeVirtualFile may change its type.
struct VANDRA_TARROW_EXPORT VfsDiscoveryEntry {
    /// Path relative to the folder root as it is on disk (a placeholder keeps its suffix).
    QByteArray _path;
    ItemType _type = ItemTypeFile;
    qint64 _size = 0;
    /// Seconds since the epoch.
    qint64 _modtime = 0;
    /// Bits a back end keeps for itself between discovery and propagation.
    quint8 _flags = 0;
};

/// How much of an item (a file, or a folder and everything below it) is local. The numbers are
/// compared by callers.
enum class VfsItemAvailability {
    /// Pinned always local and everything is local.
    AlwaysLocal = 0,
    /// Everything is local, but not pinned.
    AllHydrated = 1,
    /// Some local, some not, or pins differ below.
    Mixed = 2,
    /// Nothing is local, but not pinned online only.
    AllDehydrated = 3,
    /// Pinned online only.
    OnlineOnly = 4,
};

/// The availability of a folder from what a walk below it found (hydrated and/or dehydrated
/// files) and its effective pin state.
VANDRA_TARROW_EXPORT VfsItemAvailability availabilityFromWalk(bool hasHydrated, bool hasDehydrated,
    const Optional<PinState> &pin);

/// A sync folder's virtual-files object. The folder owns it (createVfsFromPlugin hands it over), starts
/// it once with its set-up parameters, and calls stop before dropping it. Lives in the GUI thread.
///
/// Paths named "folderPath" are relative to the folder root ("" is the root); "filePath" and "filename"
/// are absolute.
class VANDRA_TARROW_EXPORT Vfs : public QObject {
    Q_OBJECT
public:
    /// Stored as text (modeToString) in folder definitions.
    enum Mode {
        Off = 0,
        WithSuffix = 1,
        WindowsCfApi = 2,
    };
    Q_ENUM(Mode)

    enum class ConvertToPlaceholderResult {
        Error = 0,
        Ok = 1,
        /// The file is open elsewhere; try again later.
        Locked = 2,
    };
    Q_ENUM(ConvertToPlaceholderResult)

    enum class AvailabilityError {
        /// The journal could not be read.
        DbError = 0,
        /// The item has no pin state: it does not exist or is no placeholder.
        NoSuchItem = 1,
    };
    Q_ENUM(AvailabilityError)
    using AvailabilityResult = Result<VfsItemAvailability, AvailabilityError>;

    enum class AvailabilityRecursivity {
        RecursiveAvailability = 0,
        /// The item alone, decided by its pin state.
        NotRecursiveAvailability = 1,
    };

    /// What convertToPlaceholder refreshes of an existing placeholder.
    enum UpdateMetadataType {
        DatabaseMetadata = 1,
        FileMetadata = 2,
        AllMetadata = DatabaseMetadata | FileMetadata,
    };
    Q_DECLARE_FLAGS(UpdateMetadataTypes, UpdateMetadataType)

    /// "off", "suffix", "wincfapi".
    static QString modeToString(Mode mode);
    /// The inverse of modeToString; none for any other text (compared exactly).
    static Optional<Mode> modeFromString(const QString &text);
    /// Whether a folder at path can use mode; the error is a text for the user. A folder that does not
    /// exist yet is judged by its nearest existing parent.
    static Result<void, QString> checkAvailability(const QString &path, Mode mode);

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    virtual Mode mode() const = 0;
    /// Suffix of placeholder file names, "" when placeholders keep the file's own name.
    virtual QString fileSuffix() const = 0;

    /// Keeps the parameters and starts the back end (startImpl).
    void start(const VfsSetupParams &params);
    const VfsSetupParams &params() const { return _setupParams; }

    virtual void stop() = 0;
    virtual void unregisterFolder() = 0;
    /// Whether file-manager menus offer "always keep on this device" / "free up space".
    virtual bool showsPinStateActions() const = 0;
    virtual bool isHydrating() const = 0;

    virtual Result<ConvertToPlaceholderResult, QString>
    updatePlaceholderMetadata(const VfsFileItem &item, const QString &filePath, const QString &replacesFile) = 0;
    virtual Result<ConvertToPlaceholderResult, QString>
    markPlaceholderInSync(const QString &filePath, const VfsFileItem &item) = 0;
    virtual bool isPlaceHolderInSync(const QString &filePath) const = 0;
    virtual Result<void, QString> createPlaceholder(const VfsFileItem &item) = 0;
    /// All items lie in one directory.
    virtual Result<void, QString> createPlaceholders(const QList<VfsFileItem> &items) = 0;
    /// Replaces the local file of item by a placeholder.
    virtual Result<void, QString> dehydratePlaceholder(const VfsFileItem &item) = 0;
    /// Whether the placeholder of an unchanged item must still be rewritten.
    virtual bool needsMetadataUpdate(const VfsFileItem &item) = 0;
    /// Makes filename (a hydrated file, or a placeholder) the placeholder of item; replacesFile is the
    /// file it takes the place of, if any.
    virtual Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename,
        const VfsFileItem &item, const QString &replacesFile = QString(), UpdateMetadataTypes updateType = AllMetadata)
        = 0;
    virtual bool isDehydratedPlaceholder(const QString &filePath) = 0;
    /// Classifies a directory entry during local discovery: sets its type to a virtual one and returns
    /// true when the entry is a placeholder or must become one. platformData is the back end's own
    /// description of the entry (may be null).
    virtual bool statTypeVirtualFile(VfsDiscoveryEntry *entry, void *platformData) = 0;

    /// Sets the pin state of folderPath and of everything below it; false on failure.
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) = 0;

public slots:
    /// The sync engine's file status of an absolute path.
    virtual void fileStatusChanged(const QString &systemFileName, const Kiv::SyncFileStatus &fileStatus) = 0;

signals:
    void beginHydrating();
    void doneHydrating();
    void failureHydrating(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    /// A back end that cannot fetch content itself asks its folder to download folderPath in its next
    /// sync (the folder's implicit hydration).
    void hydrationRequested(const QString &folderPath);

protected:
    virtual void startImpl(const VfsSetupParams &params) = 0;

    /// Pin states kept in the journal, for back ends without placeholder metadata of their own.
    bool setPinStateInDb(const QString &folderPath, PinState state);
    Optional<PinState> pinStateInDb(const QString &folderPath);
    /// Availability from the journal's pin states and the local files (isDehydratedPlaceholder).
    AvailabilityResult availabilityInDb(const QString &folderPath, AvailabilityRecursivity recursivity);

    VfsSetupParams _setupParams;
};

} // namespace Kiv

Q_DECLARE_OPERATORS_FOR_FLAGS(Kiv::Vfs::UpdateMetadataTypes)
