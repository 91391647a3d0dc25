/*
 * Sends one request with a verb and URL set beforehand and turns the reply into a text and a
 * number. setTarget() has to come before start(): a default URL is invalid, so the job would end
 * without a request. After a request, finished() emits the result.
 */
#include "notificationconfirmjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcNotificationsJob, "corvane.gui.notifications", QtInfoMsg)

namespace Kiv {

// The base class gets an empty path because start() sends to the absolute link from setTarget()
// instead.
NotificationConfirmJob::NotificationConfirmJob(const AccountPtr &account)
    : AbstractNetworkJob(account, QString(), nullptr)
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setTarget(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        // Nothing will ever finish this job, and its creator keeps no pointer to it.
        deleteLater();
        return;
    }

    QNetworkRequest request;
    request.setRawHeader(QByteArrayLiteral("Ocs-APIREQUEST"), QByteArrayLiteral("true"));
    request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));
    sendRequest(_verb, _link, request);
    AbstractNetworkJob::start();
}

bool NotificationConfirmJob::finished()
{
    const QString replyText = reply() ? QString::fromUtf8(reply()->readAll()) : QString();

    // Stays 0 when the reply lacks the XML declaration or a status element, so 0 means that no
    // code was found. An XML reply whose statuscode element holds 200 yields 200.
    int replyCode = 0;
    if (replyText.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression statusCodeExpression(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const QRegularExpressionMatch match = statusCodeExpression.match(replyText);
        if (match.hasMatch())
            replyCode = match.captured(1).toInt();
    }

    emit jobFinished(replyText, replyCode);
    return true;
}

} // namespace Kiv
