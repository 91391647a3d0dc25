/*
 * Runs an account page's end-to-end encryption: it starts the library's set-up, turns the outcome
 * into a text and actions on the message bar, and encrypts single remote folders. Work is
 * asynchronous: a method connects to a signal, starts the job and returns, and the result comes
 * back in a slot or lambda. Set-up passes from setupE2eEncryption or slotE2eEncryptionGenerateKeys
 * through initializationFinished to slotE2eEncryptionMnemonicReady, and forgetting leads back to
 * the needs-setup state. Message boxes may outlive the section, so their handlers hold guarded
 * pointers. Folders are looked up again by alias after a wait, since they can be removed
 * meanwhile.
 */
#include "settings/accountencryptionsection.h"

#include "ui_mnemonicdialog.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptiontokenselector.h"
#include "encryption/e2eecertificates.h"
#include "encryption/e2eetruststore.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/pkcs11token.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/accountsettingslog.h"
#include "settings/messagebar.h"
#include "syncjournaldb.h"
#include "tray/systray.h"
#include "utility.h"
#include "vfs.h"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>

namespace Kiv {

AccountEncryptionSection::AccountEncryptionSection(AccountState *accountState, MessageBar *bar,
    FolderStatusModel *model, QWidget *page)
    : QObject(page)
    , _accountState(accountState)
    , _bar(bar)
    , _model(model)
    , _page(page)
{
    // The tray shows its window while the library looks for a hardware token; the tray comes
    // into being only then.
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    connect(e2e, &ClientSideEncryption::startingDiscoveryEncryptionUsbToken, this,
        [] { Systray::instance()->createEncryptionTokenDiscoveryDialog(); });
    connect(e2e, &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken, this,
        [] { Systray::instance()->destroyEncryptionTokenDiscoveryDialog(); });

    // setupE2eEncryption runs once for a section: right here when the account is connected,
    // otherwise on the first state change that finds it connected.
    if (_accountState->isConnected()) {
        setupE2eEncryption();
    } else {
        _bar->setText(tr("End-to-end encryption has not been initialized on this account."));
        // Once connected, the bar tells what the account's encryption is.
        _waitForConnection = connect(_accountState, &AccountState::stateChanged, this, [this] {
            if (!_accountState->isConnected())
                return;
            // Dropped before the set-up runs, so that a later loss and return of the connection
            // does not enter setupE2eEncryption again and connect its handlers a second time.
            disconnect(_waitForConnection);
            setupE2eEncryption();
        });
    }
    _bar->setCloseButtonVisible(false);
}

AccountEncryptionSection::~AccountEncryptionSection() = default;

// ---- Black-list updates ---------------------------------------------------------------------------

void AccountEncryptionSection::updateBlackListAndScheduleFolderSync(const QStringList &blackList, Folder *folder,
    const QStringList &foldersToRemoveFromBlacklist) const
{
    // Both lists are written before the folder is scheduled, so the queued sync starts from the
    // new black list. The list of encrypted folders still to be freed is emptied because blackList
    // already has them taken out; left in place, it would be worked through again after the next
    // initialization.
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    folder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {});
    // The freed paths are marked while the sync is not yet queued, so that it looks them up on the
    // server.
    for (const QString &path : foldersToRemoveFromBlacklist)
        folder->journal()->schedulePathForRemoteDiscovery(path);
    _model->folderMan()->scheduler().scheduleFolder(folder);
}

// For a folder that is busy syncing: asks the running sync to stop and writes the lists only when
// syncFinished arrives. One update per alias can be waiting, and its connection in
// _pendingBlackListUpdates is the mark of that.
void AccountEncryptionSection::folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, Folder *folder,
    const QStringList &foldersToRemoveFromBlacklist)
{
    const QString alias = folder->alias();
    if (_pendingBlackListUpdates.contains(alias)) {
        qCWarning(lcAccountSettings) << "Folder " << alias << "is already terminating the sync.";
        return;
    }
    _pendingBlackListUpdates.insert(alias,
        connect(folder, &Folder::syncFinished, this, [this, alias, blackList, foldersToRemoveFromBlacklist] {
            // take() removes the mark and yields the connection in one step, so the handler runs
            // for one syncFinished only and the alias is free for another update.
            disconnect(_pendingBlackListUpdates.take(alias));
            // Looked up by alias rather than captured as a pointer: the folder may have been
            // removed from the folder manager by now, and then there is nothing to write.
            if (Folder *f = _model->folderMan()->folderByAlias(alias))
                updateBlackListAndScheduleFolderSync(blackList, f, foldersToRemoveFromBlacklist);
        }));
    // Comes last, so that the connection already exists should the sync finish during this call.
    folder->slotTerminateSync();
}

// ---- End-to-end encryption ------------------------------------------------------------------------

void AccountEncryptionSection::addEncryptionAction(const QString &text, const QString &id,
    const std::function<void()> &handler)
{
    // An action already on the bar keeps its one connection.
    if (const QPointer<QAction> existing = _actionsById.value(id);
        existing && _bar->actions().contains(existing.data()))
        return;
    auto *action = new QAction(text, this);
    // The id doubles as the object name, so the action can be found among the bar's children or
    // actions without _actionsById.
    action->setObjectName(id);
    connect(action, &QAction::triggered, this, handler);
    _actionsById.insert(id, action);
    _bar->addAction(action);
}

void AccountEncryptionSection::removeActionFromEncryptionMessage(const QString &actionId)
{
    // take() forgets the id even if the action has already been destroyed; the guarded pointer is
    // then null and the bar is left alone. An unknown id does nothing.
    if (const QPointer<QAction> action = _actionsById.take(actionId)) {
        _bar->removeAction(action);
        action->deleteLater();
    }
}

void AccountEncryptionSection::removeEncryptionActions()
{
    // Works on a copy of the list, because taking actions off the bar changes the bar's own.
    const QList<QAction *> actions = _bar->actions();
    for (QAction *action : actions) {
        _bar->removeAction(action);
        // Deferred deletion matters here: migrateCertificateForAccount gets here from the
        // triggered signal of one of these very actions, which must outlive its own signal.
        action->deleteLater();
    }
    _actionsById.clear();
}

void AccountEncryptionSection::setEncryptionMessageNeedsSetup()
{
    _bar->setMessageType(MessageBar::Information);
    _bar->setText(tr("This account supports end-to-end encryption, but it needs to be set up first."));
    _bar->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/info.svg")));
    _bar->setToolTip(QString());
    // Hidden until something has reason to show it: checkClientSideEncryptionState when the
    // account's capabilities offer encryption, a finished set-up, or a token error. Callers that
    // want the bar visible must therefore show it after this method, not before.
    _bar->hide();
    addEncryptionAction(tr("Set up encryption"), QStringLiteral("setup_encryption"),
        [this] { slotE2eEncryptionGenerateKeys(); });
    // Keys on a hardware token instead, where the system can reach token modules.
    if (QFileInfo::exists(Pkcs11::modulePath())) {
        addEncryptionAction(tr("Use a hardware token"), QStringLiteral("setup_encryption_token"),
            [this] { openEncryptionTokenSelection(); });
    }
}

void AccountEncryptionSection::openEncryptionTokenSelection()
{
    // The chooser is loaded into the tray's QML engine; without one the request ends silently.
    QQmlApplicationEngine *engine = Systray::instance()->trayEngine();
    if (!engine)
        return;
    ClientSideEncryptionTokenSelector *selector = _accountState->account()->e2e()->tokenSelector();
    QQmlComponent component(engine,
        QUrl(QStringLiteral("qrc:/qt/qml/com/corvane/desktopclient/tray/EncryptionTokenSelectionDialog.qml")));
    // Two failures end in the branch below: a component with errors gives a null dialog, and a
    // root object that is not a window fails the cast. In the second case the object exists and
    // has no owner yet, so it is deleted there; deleting null is harmless.
    QObject *dialog = component.isError()
        ? nullptr
        : component.createWithInitialProperties({{QStringLiteral("tokenSelector"), QVariant::fromValue(selector)}});
    auto *window = qobject_cast<QQuickWindow *>(dialog);
    if (!window) {
        qCWarning(lcAccountSettings) << "The token certificate chooser cannot be shown:" << component.errorString();
        delete dialog;
        return;
    }
    // The cast picks QObject::setParent, which QWindow hides behind an overload taking a parent
    // window. Here the parent is only the owner: the window stays top-level and is destroyed with
    // the section.
    static_cast<QObject *>(window)->setParent(this);
    // A certificate chosen in the window sets the account up with the token.
    connect(selector, &ClientSideEncryptionTokenSelector::sha256FingerprintChanged, window, [this, selector] {
        if (selector->isSetup())
            slotE2eEncryptionGenerateKeys();
    });
    window->show();
    window->raise();
    window->requestActivate();
}

// The first look at the account's encryption, made without the user asking for it. If the library
// is already initialized, the bar goes straight to the ready state; otherwise it gets the set-up
// actions while initialize() looks for existing keys.
void AccountEncryptionSection::setupE2eEncryption()
{
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    // Connected ahead of the early return below, so black-listed encrypted folders are also freed
    // by an initialization that happens later, for example one started from the bar.
    connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionSection::slotPossiblyUnblacklistE2EeFoldersAndRestartSync);

    if (e2e->isInitialized()) {
        slotE2eEncryptionMnemonicReady();
        return;
    }
    setEncryptionMessageNeedsSetup();
    // A public key means that the account was set up before, so the text asks for the mnemonic
    // instead of a first set-up. This handler stays connected. Qt calls slots in connection order,
    // so after a successful set-up started by the user, slotE2eEncryptionInitializationFinished,
    // connected later, puts the ready text over this one.
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this] {
        if (!_accountState->account()->e2e()->getPublicKey().isNull()) {
            _bar->setText(
                tr("End-to-end encryption has been initialized on this account with another device.<br>"
                   "Enter the unique mnemonic to have the encrypted folders synchronize on this device as well."));
        }
    });
    // Merely opening the page must not create keys for the account; slotE2eEncryptionGenerateKeys
    // lifts this when the user asks for a set-up.
    _accountState->account()->setE2eEncryptionKeysGenerationAllowed(false);
    e2e->initialize(_page);
}

// The set-up the user asked for, reached from the bar, the token chooser, a certificate migration
// and the question in canEncryptFolder. Unlike setupE2eEncryption it allows new keys and a prompt
// for the mnemonic; both flags have to be set before initialize().
void AccountEncryptionSection::slotE2eEncryptionGenerateKeys()
{
    const AccountPtr account = _accountState->account();
    // The unique connection keeps a second request during a running set-up from having the result
    // handled twice, which would show a new mnemonic in two dialogs.
    connect(account->e2e(), &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionSection::slotE2eEncryptionInitializationFinished, Qt::UniqueConnection);
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    account->e2e()->initialize(_page);
}

void AccountEncryptionSection::slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated)
{
    const AccountPtr account = _accountState->account();
    ClientSideEncryption *e2e = account->e2e();
    // Undoes the connection of slotE2eEncryptionGenerateKeys, so this slot answers only to set-ups
    // requested there. The disconnect comes first, before a handler below can start another one.
    disconnect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionSection::slotE2eEncryptionInitializationFinished);
    if (e2e->isInitialized()) {
        removeActionFromEncryptionMessage(QStringLiteral("setup_encryption"));
        removeActionFromEncryptionMessage(QStringLiteral("setup_encryption_token"));
        slotE2eEncryptionMnemonicReady();
        // Only a newly made mnemonic is shown unasked, since the user has not seen it yet; one
        // typed in by the user is already known and stays behind the "Display mnemonic" action.
        if (isNewMnemonicGenerated)
            displayMnemonic(e2e->getMnemonic());
        emit account->wantsFoldersSynced();
    } else {
        qCInfo(lcAccountSettings) << "End-to-end encryption was not set up:" << e2e->errorString();
        // A token that is missing or refused its PIN is the user's to fix: say what happened.
        if (!account->encryptionCertificateFingerprint().isEmpty()) {
            _bar->setMessageType(MessageBar::Error);
            // The bar's texts carry markup, so the library's message is escaped to appear
            // literally.
            _bar->setText(e2e->errorString().toHtmlEscaped());
            _bar->show();
        }
    }
    // Reset after success and failure alike, so that a later initialization which the user did not
    // request raises no prompt.
    account->setAskUserForMnemonic(false);
}

// Puts the bar into the ready state. It can run repeatedly, because addEncryptionAction leaves
// actions that are already on the bar alone.
void AccountEncryptionSection::slotE2eEncryptionMnemonicReady()
{
    ClientSideEncryption *e2e = _accountState->account()->e2e();
    addEncryptionAction(tr("Forget encryption setup"), QStringLiteral("forget_encryption"),
        [this] { forgetEncryptionOnDeviceForAccount(_accountState->account()); });
    if (e2e->userCertificateNeedsMigration())
        slotE2eEncryptionCertificateNeedMigration();
    // Without a mnemonic there is nothing to display, so the action is left out. Its handler reads
    // the mnemonic when triggered instead of keeping a copy from now.
    if (!e2e->getMnemonic().isEmpty()) {
        addEncryptionAction(tr("Display mnemonic"), QStringLiteral("display_mnemonic"),
            [this] { displayMnemonic(_accountState->account()->e2e()->getMnemonic()); });
    }
    _bar->setMessageType(MessageBar::Positive);
    _bar->setText(tr(
        "Encryption is set-up. Remember to <b>Encrypt</b> a folder to end-to-end encrypt any new files added to it."));
    _bar->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/lock.svg")));
    // The fingerprints are a snapshot: certificates pinned later appear once this method runs
    // again.
    _bar->setToolTip(certificateFingerprintsText());
    _bar->show();
}

void AccountEncryptionSection::slotE2eEncryptionCertificateNeedMigration()
{
    addEncryptionAction(tr("Migrate certificate to a new one"), QStringLiteral("migrate_certificate"),
        [this] { migrateCertificateForAccount(_accountState->account()); });
}

// Clears the bar for the duration of the migration, then goes through the ordinary set-up; when
// that succeeds, slotE2eEncryptionMnemonicReady puts the fitting actions back, the migration one
// only if it is still needed.
void AccountEncryptionSection::migrateCertificateForAccount(const AccountPtr &account)
{
    removeEncryptionActions();
    account->e2e()->migrateCertificate();
    slotE2eEncryptionGenerateKeys();
}

void AccountEncryptionSection::displayMnemonic(const QString &mnemonic)
{
    // Parentless as a window of its own, but gone with the page.
    auto *dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &QObject::destroyed, dialog, &QObject::deleteLater);
    Ui_Dialog form;
    form.setupUi(dialog);
    dialog->setWindowTitle(tr("End-to-end encryption mnemonic"));
    form.label->setText(
        tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary words. "
           "Please note it down and keep it safe. "
           "You will need it to set-up the synchronization of encrypted folders on your other devices."));
    QFont monospace(QStringLiteral("Monospace"));
    // The hint lets Qt choose another typewriter-like font where no family is called Monospace.
    monospace.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    form.lineEdit->setFont(monospace);
    form.lineEdit->setText(mnemonic);
    form.lineEdit->setReadOnly(true);
    form.lineEdit->setStyleSheet(
        QStringLiteral("QLineEdit{ color: black; background: lightgrey; border-style: inset;}"));
    form.lineEdit->selectAll();
    form.lineEdit->setAlignment(Qt::AlignCenter);
    // Wide enough for every word in either font, with the frame's margins: a clipped mnemonic could
    // be noted down wrong.
    const QFont defaultFont(QString(), 0);
    // The larger of the two widths counts, plus four average characters for the frame. With widths
    // of 600 and 640 pixels and an average of 8, the field becomes 640 + 4 * 8 = 672 pixels wide.
    const int textWidth = std::max(QFontMetrics(defaultFont).horizontalAdvance(mnemonic),
        QFontMetrics(form.lineEdit->font()).horizontalAdvance(mnemonic));
    form.lineEdit->setFixedWidth(textWidth + 4 * form.lineEdit->fontMetrics().averageCharWidth());
    dialog->resize(dialog->sizeHint());
    dialog->open();
}

QString AccountEncryptionSection::certificateFingerprintsText() const
{
    const AccountPtr account = _accountState->account();
    const QString own = account->davUser();
    // Maps user names to fingerprints; being a QMap, it also lists the rows sorted by name.
    QMap<QString, QByteArray> pins = E2eeTrustStore(account->id()).pinnedFingerprints();
    const QByteArray ownFingerprint = E2eeCertificates::fingerprint(account->e2e()->certificatePem());
    // The account's current certificate replaces a pinned entry under the same name. With pins u1:
    // A and u2: B, and the own user u2 holding C, the table shows u1: A and u2 (you): C. Without
    // an own certificate the pins stay as they are.
    if (!ownFingerprint.isEmpty())
        pins.insert(own, ownFingerprint);
    if (pins.isEmpty())
        return QString();
    QString text = QStringLiteral("<p>")
        + tr("Certificate fingerprints (SHA-256). Compare them with their users over "
             "another channel; a changed certificate is never accepted.")
        + QStringLiteral("</p><table>");
    for (auto it = pins.cbegin(); it != pins.cend(); ++it) {
        const QString name = it.key() == own ? tr("%1 (you)").arg(it.key()) : it.key();
        // Both values go into one arg() call, which substitutes them in a single pass: a user name
        // containing "%2" stays as typed, whereas chained calls would put the fingerprint into it.
        // Escaping keeps names from acting as markup in the table.
        text += QStringLiteral("<tr><td>%1&nbsp;</td><td><tt>%2</tt></td></tr>")
                    .arg(name.toHtmlEscaped(), Utility::formatFingerprint(it.value()).toHtmlEscaped());
    }
    return text + QStringLiteral("</table>");
}

void AccountEncryptionSection::forgetEncryptionOnDeviceForAccount(const AccountPtr &account)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, tr("Forget the end-to-end encryption on this device"),
        tr("Do you want to forget the end-to-end encryption settings for %1 on this device?").arg(account->davUser()),
        QMessageBox::Ok | QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(tr("Forgetting end-to-end encryption will remove the sensitive data and all the encrypted "
                               "files from this device.<br>However, the encrypted files will remain on the server and "
                               "all your other devices, if configured."));
    box->setDefaultButton(QMessageBox::Ok);
    box->adjustSize();
    connect(this, &QObject::destroyed, box, &QObject::deleteLater);
    // The box has no parent and the user may answer at any time, so the handler checks that both
    // section and account still exist. The weak pointer avoids keeping the account alive just for
    // an open question.
    const QPointer<AccountEncryptionSection> section = this;
    const QWeakPointer<Account> weakAccount = account;
    connect(box, &QMessageBox::finished, box, [section, weakAccount, box] {
        const AccountPtr account = weakAccount.toStrongRef();
        if (!section || !account || box->standardButton(box->clickedButton()) != QMessageBox::Ok)
            return;
        // Connected before the call below, so that a report sent during it is not missed. The
        // unique connection covers a user who confirms twice, and forgetE2eEncryption removes it
        // again.
        connect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, section.data(),
            &AccountEncryptionSection::forgetE2eEncryption, Qt::UniqueConnection);
        account->e2e()->forgetSensitiveData();
    });
    box->open();
}

// Runs when the library reports the data forgotten, and returns the bar to the needs-setup state.
void AccountEncryptionSection::forgetE2eEncryption()
{
    const AccountPtr account = _accountState->account();
    disconnect(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten, this,
        &AccountEncryptionSection::forgetE2eEncryption);
    // The old actions go first, so that "Forget encryption setup" and "Display mnemonic" do not
    // remain beside the set-up ones.
    removeEncryptionActions();
    _bar->setText(QString());
    _bar->setIcon(QIcon());
    setEncryptionMessageNeedsSetup();
    // Must follow setEncryptionMessageNeedsSetup, which hides the bar; in the opposite order it
    // would stay hidden even where encryption is available.
    checkClientSideEncryptionState();
    // The local encrypted files are removed only once the library no longer counts as initialized,
    // that is, when the keys are really gone.
    if (!account->e2e()->isInitialized())
        _model->folderMan()->removeE2eFiles(account);
}

// Shows the bar if the server offers encryption; it does not hide a bar that is already visible.
void AccountEncryptionSection::checkClientSideEncryptionState()
{
    const AccountPtr account = _accountState->account();
    const bool available = account->capabilities().clientSideEncryptionAvailable();
    qCInfo(lcAccountSettings) << "Account" << account->displayName() << "Client Side Encryption" << available;
    if (available)
        _bar->show();
}

// Frees the encrypted folders that were black-listed while their keys were missing, using the list
// each journal keeps of them.
void AccountEncryptionSection::slotPossiblyUnblacklistE2EeFoldersAndRestartSync()
{
    if (!_accountState->account()->e2e()->isInitialized())
        return;
    // Done only after a successful initialization: a failed one returns above and leaves the slot
    // connected for the next attempt.
    disconnect(_accountState->account()->e2e(), &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionSection::slotPossiblyUnblacklistE2EeFoldersAndRestartSync);

    for (Folder *folder : _model->folderMan()->folderMap()) {
        if (folder->accountState().data() != _accountState)
            continue;
        bool ok = false;
        const QStringList foldersToRemoveFromBlacklist
            = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok);
        if (foldersToRemoveFromBlacklist.isEmpty())
            continue;
        const QStringList oldBlackList = folder->journal()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            &ok);
        if (oldBlackList.isEmpty())
            continue;
        QStringList blackList = oldBlackList;
        // With a black list of A/, B/, C/ and B/ to be freed, A/ and C/ remain; the size drops
        // from 3 to 2 and the folder is updated. If only D/ were to be freed, the size would stay
        // 3 and no sync would be started.
        for (const QString &path : foldersToRemoveFromBlacklist)
            blackList.removeAll(path);
        if (blackList.size() == oldBlackList.size())
            continue;
        // A running sync has to end before the lists change, so the update is handed over to its
        // syncFinished.
        if (folder->isSyncingOrHydrating()) {
            folderTerminateSyncAndUpdateBlackList(blackList, folder, foldersToRemoveFromBlacklist);
            return;
        }
        updateBlackListAndScheduleFolderSync(blackList, folder, foldersToRemoveFromBlacklist);
    }
}

bool AccountEncryptionSection::canEncryptFolder(FolderStatusModel::SubFolderInfo *folderInfo)
{
    // The boxes do not block: each refusal is told and the request ends here.
    const auto tell = [](const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
        auto *box = new QMessageBox(QMessageBox::NoIcon, QString(), text, buttons);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setDefaultButton(QMessageBox::Ok);
        box->open();
        return box;
    };

    // Without a file id the server's folder cannot be addressed by EncryptFolderJob. The sync
    // status only selects the explanation; an entry without a folder counts as Undefined and gets
    // the request to wait.
    if (folderInfo->_fileId.isEmpty()) {
        const int status = folderInfo->_folder ? folderInfo->_folder->syncResult().status() : SyncResult::Undefined;
        QString text;
        if (status == SyncResult::Problem)
            text = tr("The folder has a minor sync problem. Encryption of this folder will be possible once it has "
                      "synced successfully");
        else if (status == SyncResult::Error)
            text = tr("The folder has a sync error. Encryption of this folder will be possible once it has synced "
                      "successfully");
        else
            text = tr("Please wait for the folder to sync before trying to encrypt it.");
        tell(text);
        return false;
    }

    ClientSideEncryption *e2e = _accountState->account()->e2e();
    if (!e2e || !e2e->isInitialized()) {
        QMessageBox *box
            = tell(tr("You cannot encrypt this folder because the end-to-end encryption is not set-up yet on "
                      "this device.\nWould you like to do this now?"),
                QMessageBox::Ok | QMessageBox::Cancel);
        const QPointer<AccountEncryptionSection> section = this;
        connect(box, &QMessageBox::finished, box, [section, box] {
            if (section && box->standardButton(box->clickedButton()) == QMessageBox::Ok)
                section->slotE2eEncryptionGenerateKeys();
        });
        // Refused even if the user agrees to the set-up, which runs on its own; the folder has to
        // be chosen again afterwards.
        return false;
    }

    const QString localPath = (folderInfo->_folder ? folderInfo->_folder->canonicalLocalPath() : QString())
        + folderInfo->_path;
    if (!QDir(localPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) {
        tell(tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then "
                "encrypt it."));
        return false;
    }
    return true;
}

void AccountEncryptionSection::slotMarkSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!folderInfo || !folderInfo->_folder || !canEncryptFolder(folderInfo))
        return;

    // Copied now because the model may rebuild its tree while the question is open, leaving
    // folderInfo dangling by the time the user answers.
    const QByteArray fileId = folderInfo->_fileId;
    const QString path = folderInfo->_path;
    const QString alias = folderInfo->_folder->alias();
    Folder *folder = folderInfo->_folder;

    auto *box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    if (folder->usesVirtualFiles() && folder->vfs() && folder->vfs()->mode() == Vfs::WindowsCfApi) {
        box->setText(tr("End-to-end Encryption with Virtual Files"));
        box->setInformativeText(tr(
            "You seem to have the Virtual Files feature enabled on this folder. At the moment, it is not possible to "
            "implicitly download virtual files that are end-to-end encrypted. To get the best experience with "
            "virtual files and end-to-end encryption, make sure the encrypted folder is marked with \"Make always "
            "available locally\"."));
    } else {
        box->setTextFormat(Qt::RichText);
        box->setText(tr("End-to-end Encryption"));
        box->setInformativeText(
            tr("This will encrypt your folder and all files within it. These files will no longer be accessible "
               "without your encryption mnemonic key. \n<b>This process is not reversible. Are you sure you want to "
               "proceed?</b>"));
    }
    // Standard buttons keep their roles under a new label, so the accepted signal below still
    // stands for the encrypt button.
    box->addButton(QMessageBox::Cancel)->setText(tr("Do not encrypt folder"));
    box->addButton(QMessageBox::Ok)->setText(tr("Encrypt folder"));
    // An answer given after the page is gone goes nowhere.
    const QPointer<AccountEncryptionSection> section = this;
    connect(box, &QMessageBox::accepted, box, [section, fileId, path, alias] {
        if (section)
            section->encryptFolder(fileId, path, alias);
    });
    box->open();
}

void AccountEncryptionSection::encryptFolder(const QByteArray &fileId, const QString &path, const QString &alias)
{
    // Time has passed since the question was opened, so the folder is looked up anew.
    Folder *folder = _model->folderMan()->folderByAlias(alias);
    if (!folder) {
        qCWarning(lcAccountSettings) << "Could not encrypt folder because folder" << alias << "does not exist anymore";
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Encryption failed"),
            tr("Could not encrypt folder because the folder does not exist anymore"), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }

    // Drops the last character, counting on a path that ends in a slash: "Photos/Trip/" has 12
    // characters and becomes "Photos/Trip". The unshortened path is kept for finding the row in
    // the model afterwards.
    const QString jobPath = path.left(path.size() - 1);
    auto *job = new EncryptFolderJob(_accountState->account(), folder->journal(), jobPath, jobPath,
        folder->remotePath(), fileId, nullptr);
    job->setParent(this);
    // The guarded pointer turns null if the folder is destroyed while the job runs, and
    // onEncryptFolderFinished accepts null. With the section as context, nothing is called once
    // the page is gone.
    connect(job, &EncryptFolderJob::finished, this, [this, job, folder = QPointer<Folder>(folder), path](int status) {
        onEncryptFolderFinished(job, folder, path, status);
    });
    job->start();
}

void AccountEncryptionSection::onEncryptFolderFinished(EncryptFolderJob *job, Folder *folder, const QString &path,
    int status)
{
    qCInfo(lcAccountSettings) << "Current folder encryption status code:" << status;
    if (!job->errorString().isEmpty()) {
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Warning"), job->errorString(), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    // The folder or the tree may have changed meanwhile: refresh only a node that is still there.
    const QModelIndex index = folder && _model->folderMan()->folderMap().values().contains(folder)
        ? _model->indexForPath(folder, path)
        : QModelIndex();
    // The parent is listed anew because the encrypted folder is one of its rows; an index without
    // a parent is left alone.
    if (index.isValid() && index.parent().isValid())
        _model->reloadSubFolders(index.parent());
    // Deferred, because this runs inside the job's own finished signal.
    job->deleteLater();
}

} // namespace Kiv
