#pragma once

#include <QObject>
#include <QPointer>

class QQmlEngine;

namespace Kiv {

class AccountManager;
class FolderMan;

/// The managers that the objects a QML engine makes work with. QML builds them without arguments, so
/// whoever makes an engine attaches its managers to it before it loads any QML; each engine has its
/// own. The object is the engine's child; the managers are not owned and read null once gone.
class QuickManagers : public QObject {
    Q_OBJECT

public:
    /// Gives `engine` these managers, in place of those it had.
    static void attach(QQmlEngine *engine, AccountManager *accountManager, FolderMan *folderMan);
    /// The managers attached to `engine`; null when none were.
    static QuickManagers *of(const QQmlEngine *engine);
    /// The managers of the engine that made `object`; null for an object no engine made (yet).
    static QuickManagers *of(const QObject *object);

    AccountManager *accountManager() const;
    FolderMan *folderMan() const;

private:
    explicit QuickManagers(QQmlEngine *engine);

    QPointer<AccountManager> _accountManager;
    QPointer<FolderMan> _folderMan;
};

} // namespace Kiv
