/*
 * Makes C++ types usable from QML under fixed names without touching their own headers. The
 * structs and the namespace here carry the registration macros for a type declared elsewhere; the
 * engine obtains Theme, the one singleton, through create().
 */
#pragma once

// QML registrations of types that live outside the program's module sources.

#include "config/theme.h"
#include "encryption/clientsideencryptiontokenselector.h"
#include "services/userstatusconnector.h"

#include <QAbstractItemModel>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

struct ThemeForeign {
    Q_GADGET
    QML_FOREIGN(Kiv::Theme)
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

public:
    static Theme *create(QQmlEngine *, QJSEngine *)
    {
        Theme *theme = Theme::instance();
        // Without this the engine would take ownership of the C++ singleton and delete it.
        QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
        return theme;
    }
};

// Gives QML the online-state enumeration (UserStatus.Online, ...).
namespace UserStatusForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(Kiv::UserStatus)
QML_NAMED_ELEMENT(UserStatus)
} // namespace UserStatusForeign

// QML may name the type, for instance for a property, but an attempt to create one fails with the
// given text.
struct AbstractItemModelForeign {
    Q_GADGET
    QML_FOREIGN(QAbstractItemModel)
    QML_NAMED_ELEMENT(QAbstractItemModel)
    QML_UNCREATABLE("QAbstractItemModel")
};

struct ClientSideEncryptionTokenSelectorForeign {
    Q_GADGET
    QML_FOREIGN(Kiv::ClientSideEncryptionTokenSelector)
    QML_NAMED_ELEMENT(ClientSideEncryptionTokenSelector)
    QML_UNCREATABLE("Access to the certificate selector")
};

} // namespace Kiv
