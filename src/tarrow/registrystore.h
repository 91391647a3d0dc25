#pragma once

#include "tarrowlib.h"
#include "utility.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace Kiv {

/// The registry of this platform: a tree of keys with typed values under the roots HKEY_CURRENT_USER
/// and HKEY_LOCAL_MACHINE, kept in one compact JSON file and rewritten atomically (QSaveFile) on every
/// change, or once at the end of a `Batch`. Key and value names compare without case and keep their
/// first spelling. A change that cannot be saved is undone in memory (the store reads its file again),
/// so memory and file agree outside a batch. Thread-safe.
///
/// File format: {"version": 1, "HKEY_CURRENT_USER": <key>, "HKEY_LOCAL_MACHINE": <key>} with
/// <key> = {"values": [{"name": "…", "type": 1|2|4, "data": "…"|number}], "keys": {"<name>": <key>}}.
/// The process-wide store lives at $XDG_CONFIG_HOME/vandra/registry.json unless `setFilePath` is used.
class VANDRA_TARROW_EXPORT RegistryStore {
public:
    struct Value {
        DWORD type = REG_SZ;
        QVariant data; ///< QString for REG_SZ and REG_EXPAND_SZ, uint for REG_DWORD
    };

    /// Saves the changes made while it lives once, when the outermost batch ends. Changes inside a
    /// batch answer true once applied in memory; when the final save fails, all of them are undone.
    class VANDRA_TARROW_EXPORT Batch {
    public:
        explicit Batch(RegistryStore &store);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

        /// Ends the batch now; false when the save failed. The destructor ends it otherwise.
        bool commit();

    private:
        RegistryStore *_store;
    };

    /// A store on `filePath`, loaded at once (a missing file is an empty store).
    explicit RegistryStore(const QString &filePath);
    ~RegistryStore();
    RegistryStore(const RegistryStore &) = delete;
    RegistryStore &operator=(const RegistryStore &) = delete;

    static RegistryStore &instance();
    static QString defaultFilePath();

    QString filePath() const;
    /// Switches to another file and loads it.
    bool setFilePath(const QString &filePath);
    /// Reads the file again. False (and an empty store) when it exists but cannot be read or parsed.
    bool reload();

    bool setValue(HKEY root, const QString &key, const QString &valueName, DWORD type, const QVariant &data);
    std::optional<Value> value(HKEY root, const QString &key, const QString &valueName) const;
    bool keyExists(HKEY root, const QString &key) const;
    bool deleteKeyTree(HKEY root, const QString &key);
    bool deleteValue(HKEY root, const QString &key, const QString &valueName);
    /// Names of the direct subkeys in their stored spelling; none when the key is missing.
    std::optional<QStringList> subKeys(HKEY root, const QString &key) const;
    std::optional<QList<QPair<QString, Value>>> values(HKEY root, const QString &key) const;

    /// Test seam: a write for which `injector(root, key, valueName)` answers true fails as a failed
    /// save would. Null switches it off.
    void setWriteFailureInjector(std::function<bool(HKEY, const QString &, const QString &)> injector);

    struct Node;

private:
    bool reloadLocked();
    void beginBatch();
    bool endBatch();
    bool saveLocked(const QString &reason);
    Node &treeLocked(HKEY root) const;
    /// Applies `change` to the root's tree and saves it (or marks the batch dirty). A change answers
    /// false before it touches the tree; a failed save reads the file again.
    bool changeLocked(HKEY root, const QString &reason, const std::function<bool(Node &)> &change);

    mutable QMutex _mutex;
    QString _filePath;
    std::unique_ptr<Node> _currentUser;
    std::unique_ptr<Node> _localMachine;
    std::function<bool(HKEY, const QString &, const QString &)> _writeFailureInjector;
    int _batchDepth = 0;
    bool _batchDirty = false;
};

} // namespace Kiv
