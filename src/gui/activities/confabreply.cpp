/*
 * Sends one chat reply to the server and reports the outcome through replyMessageSent, then
 * deletes itself. Both the refused request and the answered one end in that signal followed by
 * deleteLater, so an instance serves a single sendReplyMessage call and must live on the heap. The
 * signal carries the message text found in the server's answer, not the text passed in.
 */
#include "confabreply.h"

#include "accounts/accountstate.h"
#include "network/jsonapijob.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcConfabReply, "corvane.gui.confabreply", QtInfoMsg)

namespace Kiv {

ConfabReply::ConfabReply(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

void ConfabReply::sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo)
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // The token names one path segment (the path is taken as decoded text, so only a "/" or a dot
    // segment could lead the request elsewhere on the server).
    const bool tokenIsSegment = !conversationToken.contains(QLatin1Char('/')) && conversationToken != QLatin1String(".")
        && conversationToken != QLatin1String("..");
    if (!account || !tokenIsSegment) {
        qCWarning(lcConfabReply) << "Cannot send the reply: no account or an unusable conversation token";
        // Queued so that the signal comes after this function has returned, which lets a caller
        // connect even after the call. With this as context, the lambda is dropped if the object
        // is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit replyMessageSent(QString());
                deleteLater();
            },
            Qt::QueuedConnection);
        return;
    }

    const QString path = QStringLiteral("ocs/v2.php/apps/parley/api/v1/chat/%1").arg(conversationToken);
    auto job = new JsonApiJob(account, path, this);
    connect(job, &JsonApiJob::jsonReceived, this, &ConfabReply::onReplyReceived);

    QUrlQuery params;
    params.addQueryItem(QStringLiteral("message"), message);
    params.addQueryItem(QStringLiteral("replyTo"), replyTo);
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Post);
    job->start();
}

void ConfabReply::onReplyReceived(const QJsonDocument &json, int statusCode)
{
    // An error status is just logged; the signal still goes out, with an empty text if the body
    // holds no message.
    if (statusCode != 200)
        qCWarning(lcConfabReply) << "Status code" << statusCode;

    const QString message = json.object()
                                .value(QStringLiteral("ocs"))
                                .toObject()
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("message"))
                                .toString();
    emit replyMessageSent(message);
    // The job is a child of this object and is still emitting its signal, so deletion has to wait
    // for the event loop.
    deleteLater();
}

} // namespace Kiv
