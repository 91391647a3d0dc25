/*
 * Holds two in-memory key trees, one per root, that mirror a JSON file. Reads walk a tree under
 * the mutex and hand out copies. Writes pass a change function to changeLocked, which applies it
 * in memory and then saves the whole file, or marks the open batch dirty so that endBatch saves
 * later. A failed save reads the file again, which drops the unsaved changes from the trees.
 * Functions whose names end in Locked expect the caller to hold the mutex, and the mutex is not
 * recursive.
 */
#include "registrystore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcRegistry, "corvane.tarrow.registry", QtInfoMsg)

namespace Kiv {

// One key with its values and subkeys. Children stay sorted by name without case, because they are
// added through ensureChild alone; values stay in the order they were added.
struct RegistryStore::Node {
    QString name;
    std::vector<QPair<QString, Value>> values;
    std::vector<Node> children;

    // The pointer leads into the children vector, so adding or erasing a child of this node makes
    // it stale.
    Node *child(const QString &childName)
    {
        for (auto &c : children) {
            if (c.name.compare(childName, Qt::CaseInsensitive) == 0)
                return &c;
        }
        return nullptr;
    }

    /// The node at `parts` below this one, or null when a part is missing.
    Node *descend(const QStringList &parts)
    {
        // With no parts the loop does not run and the node itself is the answer, which is how an
        // empty key addresses the root.
        Node *node = this;
        for (const QString &part : parts) {
            node = node->child(part);
            if (!node)
                return nullptr;
        }
        return node;
    }

    // Finds the child or adds it. The reference is good until the next change to this node's
    // children; setValue relies on this by moving strictly downwards and adding at one level at a
    // time.
    Node &ensureChild(const QString &childName)
    {
        if (Node *existing = child(childName))
            return *existing;
        Node node;
        node.name = childName;
        // The position found keeps the list sorted: with "Alpha" and "gamma" present, "Beta" goes
        // between them. An equal name cannot turn up here, since child() was asked first.
        const auto pos = std::lower_bound(children.begin(), children.end(), childName,
            [](const Node &n, const QString &s) { return n.name.compare(s, Qt::CaseInsensitive) < 0; });
        return *children.insert(pos, std::move(node));
    }

    auto findValue(const QString &valueName)
    {
        return std::find_if(values.begin(), values.end(), [&valueName](const QPair<QString, Value> &v) {
            return v.first.compare(valueName, Qt::CaseInsensitive) == 0;
        });
    }
};

namespace {

// Empty parts are skipped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives "A" and "B". An empty key gives an empty list.
QStringList keyParts(const QString &key)
{
    return key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// These names are also the member names in the file, so changing one would make stored keys
// unreadable. Any root other than HKEY_LOCAL_MACHINE counts as the current user, as in treeLocked.
const char *rootName(HKEY root)
{
    return root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

QJsonObject toJson(const RegistryStore::Node &node)
{
    QJsonArray values;
    for (const auto &v : node.values) {
        QJsonObject entry{{QStringLiteral("name"), v.first},
            {QStringLiteral("type"), static_cast<qint64>(v.second.type)}};
        // A number goes through qint64 so that the upper half of the 32-bit range stays positive:
        // 4294967295 is written as such and not as -1.
        if (v.second.type == REG_DWORD)
            entry.insert(QStringLiteral("data"), static_cast<qint64>(v.second.data.toUInt()));
        else
            entry.insert(QStringLiteral("data"), v.second.data.toString());
        values.append(entry);
    }
    QJsonObject keys;
    for (const auto &c : node.children)
        keys.insert(c.name, toJson(c));
    return QJsonObject{{QStringLiteral("values"), values}, {QStringLiteral("keys"), keys}};
}

// Fills the node recursively and stops at the first unknown type or subkey that is not an object.
// The node is then half filled, and the caller has to throw it away. Missing "values" or "keys"
// members read as empty.
bool fromJson(const QJsonObject &object, RegistryStore::Node &node)
{
    const QJsonArray values = object.value(QStringLiteral("values")).toArray();
    for (const auto &item : values) {
        const QJsonObject entry = item.toObject();
        RegistryStore::Value value;
        value.type = static_cast<DWORD>(entry.value(QStringLiteral("type")).toInteger());
        const QJsonValue data = entry.value(QStringLiteral("data"));
        if (value.type == REG_DWORD)
            value.data = static_cast<uint>(data.toInteger());
        else if (value.type == REG_SZ || value.type == REG_EXPAND_SZ)
            value.data = data.toString();
        else
            return false;
        node.values.emplace_back(entry.value(QStringLiteral("name")).toString(), value);
    }
    const QJsonObject keys = object.value(QStringLiteral("keys")).toObject();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (!it.value().isObject())
            return false;
        // Going through ensureChild sorts the keys and merges those that differ in case alone:
        // "App" and "app" in the file end up as one node with the values of both.
        RegistryStore::Node &child = node.ensureChild(it.key());
        if (!fromJson(it.value().toObject(), child))
            return false;
    }
    return true;
}

// Brings the data into the one form the store keeps for its type, or gives nothing when the type
// is not supported or the number does not fit 32 bits. Null data becomes an empty string or 0.
std::optional<RegistryStore::Value> normalised(DWORD type, const QVariant &data)
{
    RegistryStore::Value value;
    value.type = type;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        value.data = data.isNull() ? QString() : data.toString();
    } else if (type == REG_DWORD) {
        bool ok = true;
        const qint64 number = data.isNull() ? 0 : data.toLongLong(&ok);
        // Both signed and unsigned spellings of a 32-bit pattern are accepted, as the platform does.
        if (!ok || number < INT32_MIN || number > UINT32_MAX)
            return std::nullopt;
        // The cast wraps negative numbers, so -1 and 4294967295 are both kept as 4294967295.
        value.data = static_cast<uint>(static_cast<quint32>(number));
    } else {
        return std::nullopt;
    }
    return value;
}

} // namespace

RegistryStore::RegistryStore(const QString &filePath)
    : _filePath(filePath)
    , _currentUser(std::make_unique<Node>())
    , _localMachine(std::make_unique<Node>())
{
    // The answer is dropped here: a store whose file cannot be read starts empty, with a warning
    // in the log.
    reload();
}

RegistryStore::~RegistryStore() = default;

RegistryStore &RegistryStore::instance()
{
    static RegistryStore store(defaultFilePath());
    return store;
}

QString RegistryStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/vandra/registry.json");
}

QString RegistryStore::filePath() const
{
    QMutexLocker lock(&_mutex);
    return _filePath;
}

bool RegistryStore::setFilePath(const QString &filePath)
{
    {
        // The lock ends with this block, because reload() takes the same mutex and would otherwise
        // wait for itself.
        QMutexLocker lock(&_mutex);
        _filePath = filePath;
    }
    return reload();
}

bool RegistryStore::reload()
{
    QMutexLocker lock(&_mutex);
    return reloadLocked();
}

// Builds both trees aside and swaps them in at the end. A missing file counts as success with
// empty trees.
bool RegistryStore::reloadLocked()
{
    auto currentUser = std::make_unique<Node>();
    auto localMachine = std::make_unique<Node>();
    bool ok = true;
    QFile file(_filePath);
    if (file.exists()) {
        QJsonParseError error;
        const QJsonDocument document = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error)
                                                                      : QJsonDocument();
        if (!document.isObject()) {
            qCWarning(lcRegistry) << "Cannot read the registry store" << _filePath << ":" << file.errorString()
                                  << error.errorString();
            ok = false;
        } else {
            const QJsonObject root = document.object();
            ok = fromJson(root.value(QLatin1String(rootName(HKEY_CURRENT_USER))).toObject(), *currentUser)
                && fromJson(root.value(QLatin1String(rootName(HKEY_LOCAL_MACHINE))).toObject(), *localMachine);
            if (!ok) {
                qCWarning(lcRegistry) << "The registry store" << _filePath << "holds unknown entries";
                // A failure in one root empties both, so half of a file is not taken for the
                // whole.
                currentUser = std::make_unique<Node>();
                localMachine = std::make_unique<Node>();
            }
        }
    }
    _currentUser = std::move(currentUser);
    _localMachine = std::move(localMachine);
    return ok;
}

// Writes both trees whatever was changed. QSaveFile fills a temporary file and puts it in place on
// commit, so a return before that leaves the former file as it was.
bool RegistryStore::saveLocked(const QString &reason)
{
    if (!QDir().mkpath(QFileInfo(_filePath).absolutePath())) {
        qCWarning(lcRegistry) << "Cannot create the folder of" << _filePath;
        return false;
    }
    const QJsonObject root{{QStringLiteral("version"), 1},
        {QLatin1String(rootName(HKEY_CURRENT_USER)), toJson(*_currentUser)},
        {QLatin1String(rootName(HKEY_LOCAL_MACHINE)), toJson(*_localMachine)}};
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    QSaveFile file(_filePath);
    // Unbuffered: a buffered QSaveFile of Qt 6.4 commits a truncated file when the final flush
    // fails (disk full, size limit); writing straight through makes write() report it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        qCWarning(lcRegistry) << "Cannot save the registry store" << _filePath << "after" << reason << ":"
                              << file.errorString();
        return false;
    }
    return true;
}

bool RegistryStore::setValue(HKEY root, const QString &key, const QString &valueName, DWORD type, const QVariant &data)
{
    const auto value = normalised(type, data);
    if (!value) {
        qCWarning(lcRegistry) << "Refusing value" << valueName << "of type" << type << "for" << key;
        return false;
    }
    QMutexLocker lock(&_mutex);
    // The injector runs while the mutex is held, so it must not call back into this store.
    if (_writeFailureInjector && _writeFailureInjector(root, key, valueName))
        return false;
    return changeLocked(root, QStringLiteral("setting a value"), [&](Node &top) {
        // Keys missing on the way are created. The change answers true even when the value was the
        // same before, so it is saved in any case.
        Node *node = &top;
        for (const QString &part : keyParts(key))
            node = &node->ensureChild(part);
        // A match replaces the data alone, which keeps the first spelling of the name.
        const auto it = node->findValue(valueName);
        if (it != node->values.end())
            it->second = *value;
        else
            node->values.emplace_back(valueName, *value);
        return true;
    });
}

std::optional<RegistryStore::Value> RegistryStore::value(HKEY root, const QString &key, const QString &valueName) const
{
    QMutexLocker lock(&_mutex);
    Node *node = treeLocked(root).descend(keyParts(key));
    if (!node)
        return std::nullopt;
    const auto it = node->findValue(valueName);
    if (it == node->values.end())
        return std::nullopt;
    return it->second;
}

bool RegistryStore::keyExists(HKEY root, const QString &key) const
{
    QMutexLocker lock(&_mutex);
    return treeLocked(root).descend(keyParts(key)) != nullptr;
}

bool RegistryStore::deleteKeyTree(HKEY root, const QString &key)
{
    const QStringList parts = keyParts(key);
    if (parts.isEmpty())
        return false; // the roots themselves stay
    QMutexLocker lock(&_mutex);
    if (_writeFailureInjector && _writeFailureInjector(root, key, QString()))
        return false;
    return changeLocked(root, QStringLiteral("deleting a key"), [&](Node &top) {
        // Erasing needs the list that holds the node, so the walk stops one part early: for
        // "A\B\C" it finds "A\B" and looks for "C" among its children.
        Node *parent = top.descend(parts.mid(0, parts.size() - 1));
        if (!parent)
            return false;
        const auto it = std::find_if(parent->children.begin(), parent->children.end(),
            [&parts](const Node &n) { return n.name.compare(parts.last(), Qt::CaseInsensitive) == 0; });
        if (it == parent->children.end())
            return false;
        parent->children.erase(it);
        return true;
    });
}

// The key stays, even when this was its last value.
bool RegistryStore::deleteValue(HKEY root, const QString &key, const QString &valueName)
{
    QMutexLocker lock(&_mutex);
    if (_writeFailureInjector && _writeFailureInjector(root, key, valueName))
        return false;
    return changeLocked(root, QStringLiteral("deleting a value"), [&](Node &top) {
        Node *node = top.descend(keyParts(key));
        if (!node)
            return false;
        const auto it = node->findValue(valueName);
        if (it == node->values.end())
            return false;
        node->values.erase(it);
        return true;
    });
}

// An existing key without subkeys gives an empty list, unlike a missing key, which gives nothing.
std::optional<QStringList> RegistryStore::subKeys(HKEY root, const QString &key) const
{
    QMutexLocker lock(&_mutex);
    Node *node = treeLocked(root).descend(keyParts(key));
    if (!node)
        return std::nullopt;
    QStringList names;
    for (const auto &c : node->children)
        names.append(c.name);
    return names;
}

std::optional<QList<QPair<QString, RegistryStore::Value>>> RegistryStore::values(HKEY root, const QString &key) const
{
    QMutexLocker lock(&_mutex);
    Node *node = treeLocked(root).descend(keyParts(key));
    if (!node)
        return std::nullopt;
    QList<QPair<QString, Value>> result;
    for (const auto &v : node->values)
        result.append(v);
    return result;
}

// Hands out a changeable node from a const method, as the pointers do not pass constness on; the
// const readers need this because descend and findValue are not const.
RegistryStore::Node &RegistryStore::treeLocked(HKEY root) const
{
    return root == HKEY_LOCAL_MACHINE ? *_localMachine : *_currentUser;
}

bool RegistryStore::changeLocked(HKEY root, const QString &reason, const std::function<bool(Node &)> &change)
{
    if (!change(treeLocked(root)))
        return false;
    // Inside a batch, true means applied in memory; whether it reaches the file shows when the
    // batch ends.
    if (_batchDepth > 0) {
        _batchDirty = true;
        return true;
    }
    if (!saveLocked(reason)) {
        reloadLocked();
        return false;
    }
    return true;
}

void RegistryStore::beginBatch()
{
    QMutexLocker lock(&_mutex);
    ++_batchDepth;
}

bool RegistryStore::endBatch()
{
    QMutexLocker lock(&_mutex);
    // With two nested batches the first call brings the depth from 2 to 1 and returns without
    // saving; the second reaches 0 and saves. The dirty flag stays set in between.
    if (--_batchDepth > 0 || !_batchDirty)
        return true;
    _batchDirty = false;
    if (!saveLocked(QStringLiteral("a batch of changes"))) {
        reloadLocked();
        return false;
    }
    return true;
}

// Keeps a plain pointer, so the store must outlive the batch.
RegistryStore::Batch::Batch(RegistryStore &store)
    : _store(&store)
{
    _store->beginBatch();
}

RegistryStore::Batch::~Batch()
{
    // The outcome is lost here; code that needs it calls commit() itself beforehand.
    commit();
}

bool RegistryStore::Batch::commit()
{
    if (!_store)
        return true;
    // Clearing the pointer first makes a second call, including the destructor's, do nothing and
    // answer true, so the depth drops once per batch.
    RegistryStore *store = std::exchange(_store, nullptr);
    return store->endBatch();
}

void RegistryStore::setWriteFailureInjector(std::function<bool(HKEY, const QString &, const QString &)> injector)
{
    QMutexLocker lock(&_mutex);
    _writeFailureInjector = std::move(injector);
}

} // namespace Kiv
