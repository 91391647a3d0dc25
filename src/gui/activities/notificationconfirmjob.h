#pragma once

#include "account/account.h"
#include "network/abstractnetworkjob.h"

#include <QByteArray>
#include <QUrl>

namespace Kiv {

/// Runs one action of a server notification: the action's method on the action's absolute URL.
/// Reports the reply text and the OCS status code of an XML reply (0 otherwise) with jobFinished.
/// Credential failures of this request are not treated as the account's.
class NotificationConfirmJob : public AbstractNetworkJob {
    Q_OBJECT

public:
    explicit NotificationConfirmJob(const AccountPtr &account);

    void setTarget(const QUrl &link, const QByteArray &verb);
    /// The same as setTarget.
    void setUrlAndVerb(const QUrl &link, const QByteArray &verb) { setTarget(link, verb); }

    /// An invalid link is only logged: no request, no signal; the job deletes itself.
    void start() override;

signals:
    void jobFinished(const QString &reply, int replyCode);

protected:
    bool finished() override;

private:
    QByteArray _verb;
    QUrl _link;
};

} // namespace Kiv
