/*
 * Thin registry-style functions over one shared RegistryStore: each call passes its root and
 * subkey to the store's instance, which does the work and holds the data. Reads turn an absent
 * result into an invalid QVariant, and the two walks turn it into false.
 */
#include "registrystore.h"
#include "utility.h"

namespace Kiv {
namespace Utility {

bool registrySetKeyValue(HKEY root, const QString &subKey, const QString &valueName, DWORD type, const QVariant &value)
{
    return RegistryStore::instance().setValue(root, subKey, valueName, type, value);
}

QVariant registryGetKeyValue(HKEY root, const QString &subKey, const QString &valueName)
{
    const auto value = RegistryStore::instance().value(root, subKey, valueName);
    // An invalid QVariant stands for a missing value, so callers can test isValid() instead of
    // handling a separate error.
    return value ? value->data : QVariant();
}

bool registryKeyExists(HKEY root, const QString &subKey)
{
    return RegistryStore::instance().keyExists(root, subKey);
}

bool registryDeleteKeyTree(HKEY root, const QString &subKey)
{
    return RegistryStore::instance().deleteKeyTree(root, subKey);
}

bool registryDeleteKeyValue(HKEY root, const QString &subKey, const QString &valueName)
{
    return RegistryStore::instance().deleteValue(root, subKey, valueName);
}

bool registryWalkSubKeys(HKEY root, const QString &subKey, const std::function<void(HKEY, const QString &)> &callback)
{
    // The names are copied out first so that the callback may change the store.
    const auto names = RegistryStore::instance().subKeys(root, subKey);
    // An absent list gives false; a list that is merely empty gives true without a single
    // callback.
    if (!names)
        return false;
    // The callback gets the bare name with the root, so it must prepend subKey itself to reach the
    // child key.
    for (const QString &name : *names)
        callback(root, name);
    return true;
}

bool registryWalkValues(HKEY root, const QString &subKey,
    const std::function<void(const QString &, const QVariant &)> &callback)
{
    const auto values = RegistryStore::instance().values(root, subKey);
    if (!values)
        return false;
    for (const auto &value : *values)
        callback(value.first, value.second.data);
    return true;
}

} // namespace Utility
} // namespace Kiv
