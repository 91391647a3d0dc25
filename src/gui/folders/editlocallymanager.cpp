/*
 * Turns an edit-locally link into a running job in two stages. handleRequest() parses the link and
 * looks up the account, verify() runs a verification job, and its success leads to editLocally(),
 * which runs the job that syncs and opens the file. Both stages keep their jobs in a hash keyed by
 * the request's token, and each job's end signals call a release step that takes it out again.
 * Failures of either stage meet in showError(), while loading and balloon signals are passed on
 * for the tray.
 */
#include "folders/editlocallymanager.h"

#include "accounts/accountmanager.h"
#include "folders/editlocallyjob.h"
#include "folders/editlocallyverificationjob.h"
#include "folders/folderman.h"
#include "folders/folderuidelegate.h"

#include <QLoggingCategory>
#include <QUrl>
#include <QUrlQuery>

namespace Kiv {

Q_LOGGING_CATEGORY(lcEditLocallyManager, "corvane.gui.editlocallymanager", QtInfoMsg)

namespace {

// The manager drops its reference inside the job's own signal; the object must outlive that emission.
template <typename Job>
QSharedPointer<Job> makeDeferredShared(Job *job)
{
    return QSharedPointer<Job>(job, [](Job *object) { object->deleteLater(); });
}

} // namespace

EditLocallyManager::EditLocallyManager(AccountManager *accountManager, FolderMan *folderMan, QObject *parent)
    : QObject(parent)
    , _accountManager(accountManager)
    , _folderMan(folderMan)
{
}

EditLocallyManager::~EditLocallyManager() = default;

// The host part of the link is not looked at. A path "/user@host/docs/a.txt" splits into three
// parts, giving userId "user@host" and relPath "docs/a.txt"; a path of "/user@host" alone has one
// part and yields three empty strings.
EditLocallyManager::EditLocallyInputData EditLocallyManager::parseEditLocallyUrl(const QUrl &url)
{
    // Decoding comes before the split, so an encoded slash separates components just as a plain
    // one does; empty components are dropped.
    const QStringList pathSplit = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pathSplit.size() < 2) {
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: " + pathSplit.join(QLatin1Char('/'));
        return {};
    }

    EditLocallyInputData data;
    data.userId = pathSplit.first();
    data.relPath = pathSplit.mid(1).join(QLatin1Char('/'));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("token")))
        data.token = query.queryItemValue(QStringLiteral("token"));
    else
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: missing token";
    // Without a token the user id and path are still returned; the verification job then refuses
    // the empty token.
    return data;
}

void EditLocallyManager::handleRequest(const QUrl &url)
{
    const EditLocallyInputData data = parseEditLocallyUrl(url);
    // An unknown account or an unusable link is not handled here: the verification job rejects it
    // in start(), so the user gets the same error message as for a refused request.
    const AccountStatePtr accountState = _accountManager ? _accountManager->accountByUserId(data.userId)
                                                         : AccountStatePtr();
    verify(accountState, data.relPath, data.token);
}

void EditLocallyManager::verify(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    emit loadingStarted(QString());

    // Held here as well, so that a job failing inside start() lives until start() has returned.
    const auto job = makeDeferredShared(new EditLocallyVerificationJob(accountState, relPath, token));
    // Inserting under a token already present drops the earlier job's reference, and with it that
    // job's pending request once it is deleted.
    _verificationJobs.insert(token, job);
    EditLocallyVerificationJob *const jobPtr = job.data();

    const auto release = [this, token, jobPtr] {
        // A newer request with the same token may have replaced this job; leave that one alone.
        const auto it = _verificationJobs.constFind(token);
        if (it != _verificationJobs.cend() && it.value().data() == jobPtr)
            _verificationJobs.erase(it);
    };
    // The job's own error texts are ignored in favour of one general message.
    connect(jobPtr, &EditLocallyVerificationJob::error, this, [this, release](const QString &, const QString &) {
        emit loadingFinished();
        release();
        showError(tr("Could not validate the request to open a file from server."), tr("Please try again."));
    });
    connect(jobPtr, &EditLocallyVerificationJob::finished, this, [this, release, accountState, relPath, token] {
        emit loadingFinished();
        release();
        qCDebug(lcEditLocallyManager) << "Starting to edit file locally" << relPath;
        editLocally(accountState, relPath, token);
    });
    jobPtr->start();
}

void EditLocallyManager::editLocally(const AccountStatePtr &accountState, const QString &relPath, const QString &token)
{
    // A token whose job is still running is ignored, so following the same link twice does not
    // start a second sync of the file.
    if (_editLocallyJobs.contains(token))
        return;
    qCDebug(lcEditLocallyManager) << "Starting to edit file locally" << relPath;

    const auto job = makeDeferredShared(new EditLocallyJob(accountState, relPath, _folderMan));
    _editLocallyJobs.insert(token, job);
    EditLocallyJob *const jobPtr = job.data();

    const auto release = [this, token, jobPtr] {
        const auto it = _editLocallyJobs.constFind(token);
        if (it != _editLocallyJobs.cend() && it.value().data() == jobPtr)
            _editLocallyJobs.erase(it);
    };
    connect(jobPtr, &EditLocallyJob::error, this,
        [this, release](const QString &message, const QString &informativeText) {
            showError(message, informativeText);
            release();
        });
    connect(jobPtr, &EditLocallyJob::finished, this, release);
    connect(jobPtr, &EditLocallyJob::loadingStarted, this, &EditLocallyManager::loadingStarted);
    connect(jobPtr, &EditLocallyJob::loadingFinished, this, &EditLocallyManager::loadingFinished);
    connect(jobPtr, &EditLocallyJob::messageToShow, this, &EditLocallyManager::messageToShow);
    // Started last, because startSetup() may report an error at once and the connections must be
    // in place to show it.
    jobPtr->startSetup();
}

void EditLocallyManager::showError(const QString &message, const QString &informativeText)
{
    emit messageToShow(message, informativeText, QSystemTrayIcon::Critical);
    // The balloon goes out even when the folder manager is gone or has no window side.
    if (FolderUiDelegate *ui = _folderMan ? _folderMan->uiDelegate() : nullptr)
        ui->showEditLocallyError(message, informativeText);

    qCWarning(lcEditLocallyManager) << message << informativeText;
}

} // namespace Kiv
