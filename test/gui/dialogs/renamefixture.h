#pragma once

#include "account/account.h"
#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "testenv.h"

#include <QDir>
#include <QUrl>

#include <memory>

namespace Kiv::Test {

/// A paused sync folder of an account on a loopback fake server, for the rename dialogs.
class RenameFixture {
public:
    bool setUp(const QString &remotePath)
    {
        env = std::make_unique<TestEnv>();
        if (!env->isValid() || !server.listen())
            return false;
        account = AccountFactory::create();
        account->setUrl(server.url());
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        state = new PinnedAccountState(account, PinnedAccountState::Checks::Run);
        stateRef = AccountStatePtr(state);
        state->pin(AccountState::Connected);

        folderMan = std::make_unique<FolderMan>(&accountManager);
        localPath = env->makeDir(QStringLiteral("sync"));
        FolderDefinition definition;
        definition.alias = QStringLiteral("main");
        definition.localPath = FolderDefinition::normalizeLocalPath(localPath);
        definition.targetPath = remotePath;
        definition.paused = true;
        folder = folderMan->addFolder(state, definition);
        return folder != nullptr;
    }

    /// The server path of a folder-relative path, as the server sees it.
    QString davPath(const QString &relative) const
    {
        return QDir::cleanPath(
            QStringLiteral("/remote.php/dav/files/alice/") + folder->remotePath() + QLatin1Char('/') + relative);
    }

    QString local(const QString &relative) const { return folder->canonicalLocalPath() + relative; }

    /// Puts a file on the server at a folder-relative path, listed with these permissions (empty: none).
    void addServerFile(const QString &relative, const QByteArray &permissions)
    {
        const QString path = davPath(relative).mid(dav.root().size() + 1);
        dav.addFile(path, "x");
        if (permissions.isEmpty())
            dav.setProperty(path, "vd:permissions", QByteArray());
        else
            dav.setPermissions(path, permissions);
    }

    std::unique_ptr<TestEnv> env;
    FakeServer server;
    /// The account's files; a test's own routes, added later, answer in its place.
    FakeDav dav{&server};
    AccountPtr account;
    PinnedAccountState *state = nullptr;
    AccountStatePtr stateRef;
    AccountManager accountManager;
    std::unique_ptr<FolderMan> folderMan;
    QString localPath;
    Folder *folder = nullptr;
};

} // namespace Kiv::Test
