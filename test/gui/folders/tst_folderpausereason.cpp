/*
 * Checks that a folder remembers why it is paused, even across a restart of the program. The tests
 * move an account state by hand, and the folder is expected to pause when the terms need signing
 * and to resume on connecting, unless the user paused it. A restart is played by replacing the
 * FolderMan and the account state over the same account, then loading the folder from the settings
 * that the first run wrote. Both the live folder and the stored values are checked.
 */
#include "folders/folder.h"

#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "testenv.h"
#include "vfsoff.h"

#include <QSettings>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// An account state the test moves between states; terms changes are announced as the real
/// connection check does.
class DrivenAccountState : public PinnedAccountState {
public:
    using PinnedAccountState::PinnedAccountState;
    void set(State state)
    {
        // Worked out before the base class stores the new state, since afterwards both sides would
        // compare equal. True only on entering or leaving NeedToSignTermsOfService: Connected to
        // NetworkError gives false, NeedToSignTermsOfService to Connected gives true.
        const bool termsChange = (state == NeedToSignTermsOfService) != (this->state() == NeedToSignTermsOfService);
        PinnedAccountState::set(state);
        if (termsChange)
            emit termsOfServiceChanged(account(), state);
    }
};

} // namespace

class TestFolderPauseReason : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Outlives newRun(), so both runs within a test work on the same account and its settings.
    AccountPtr _account;

    QExplicitlySharedDataPointer<DrivenAccountState> newRun()
    {
        // The assignment builds the new manager before destroying the old one. A test that starts
        // a second run therefore resets _folderMan first, so that the two never overlap.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        return QExplicitlySharedDataPointer<DrivenAccountState>(new DrivenAccountState(_account));
    }

    /// The folder as a new run of the program sets it up from the configuration.
    Folder *loadFolder(AccountState *state, const QString &alias)
    {
        const auto settings = state->settings();
        settings->beginGroup(QStringLiteral("Folders"));
        settings->beginGroup(FolderDefinition::aliasToGroupName(alias));
        FolderDefinition definition;
        FolderDefinition::load(*settings, FolderDefinition::aliasToGroupName(alias), &definition);
        auto *folder = new Folder(definition, state, std::make_unique<VfsOff>(), _folderMan.get(), _folderMan.get());
        // The folder doesn't go through FolderMan::addFolder() here, so it is given the scheduler
        // by hand.
        folder->setScheduler(&_folderMan->scheduler());
        return folder;
    }

    // Reads the settings directly, bypassing the Folder. A missing key gives an invalid QVariant,
    // whose toBool() is also false, so isValid() is needed to tell "absent" from "stored as
    // false".
    QVariant storedValue(AccountState *state, const QString &alias, const QString &key)
    {
        const auto settings = state->settings();
        return settings->value(
            QStringLiteral("Folders/") + FolderDefinition::aliasToGroupName(alias) + QLatin1Char('/') + key);
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _account = AccountFactory::create();
        _account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9")));
        _account->setId(QStringLiteral("0"));
        _account->setCredentials(new HttpCredentials(QStringLiteral("u"), QStringLiteral("p")));
    }

    void cleanup()
    {
        // Folders refer to the account and to directories in the environment, so the manager goes
        // first and the environment last.
        _folderMan.reset();
        _account.reset();
        _env.reset();
    }

    void signingTheTermsResumesInALaterRun_data()
    {
        QTest::addColumn<bool>("pausedByUser");
        QTest::newRow("paused for the terms") << false;
        QTest::newRow("paused by the user before") << true;
    }

    void signingTheTermsResumesInALaterRun()
    {
        QFETCH(bool, pausedByUser);
        auto state = newRun();
        state->set(AccountState::Connected);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local")));
        definition.targetPath = QStringLiteral("/");
        Folder *folder = _folderMan->addFolder(state.data(), definition);
        QVERIFY(folder);
        // Has to happen before the terms are asked for: a folder that is already paused keeps the
        // user as its reason.
        if (pausedByUser)
            folder->setSyncPaused(true);

        state->set(AccountState::NeedToSignTermsOfService);
        QVERIFY(folder->isSyncPaused());
        // The folder is paused in both rows; only this flag tells the reasons apart.
        QCOMPARE(folder->isPausedForTermsOfService(), !pausedByUser);
        QCOMPARE(storedValue(state.data(), QStringLiteral("1"), QStringLiteral("pausedForTermsOfService")).toBool(),
            !pausedByUser);

        // The program quits before the terms are signed; the next run finds the account connected.
        _folderMan.reset();
        state = newRun();
        folder = loadFolder(state.data(), QStringLiteral("1"));
        QVERIFY(folder->isSyncPaused());
        QCOMPARE(folder->isPausedForTermsOfService(), !pausedByUser);
        // A network error says nothing about the terms, so it must not resume the folder.
        state->set(AccountState::NetworkError);
        QVERIFY(folder->isSyncPaused());
        state->set(AccountState::Connected);
        // Connecting resumes the folder paused for the terms and leaves the user's pause alone, so
        // the result equals pausedByUser in both rows.
        QCOMPARE(folder->isSyncPaused(), pausedByUser);
        QCOMPARE(storedValue(state.data(), QStringLiteral("1"), QStringLiteral("paused")).toBool(), pausedByUser);
        // The key must be gone, not merely false.
        QVERIFY(!storedValue(state.data(), QStringLiteral("1"), QStringLiteral("pausedForTermsOfService")).isValid());
    }

    // Resuming by hand must clear the stored reason along with the pause; a reason left behind
    // would let the next connection undo a pause made by the user.
    void resumingByHandForgetsTheReason()
    {
        auto state = newRun();
        state->set(AccountState::Connected);
        FolderDefinition definition;
        definition.alias = QStringLiteral("1");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("local")));
        definition.targetPath = QStringLiteral("/");
        Folder *folder = _folderMan->addFolder(state.data(), definition);
        state->set(AccountState::NeedToSignTermsOfService);
        QVERIFY(folder->isPausedForTermsOfService());
        folder->setSyncPaused(false);
        QVERIFY(!folder->isPausedForTermsOfService());
        // A later pause by the user is the user's: connecting does not undo it.
        folder->setSyncPaused(true);
        // Leaving NeedToSignTermsOfService announces a terms change, and the next line connects.
        // Neither step may resume the folder.
        state->set(AccountState::Disconnected);
        state->set(AccountState::Connected);
        QVERIFY(folder->isSyncPaused());
    }
};

QTEST_MAIN(TestFolderPauseReason)
#include "tst_folderpausereason.moc"
