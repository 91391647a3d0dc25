#pragma once

#include <QObject>
#include <QString>

class QJsonDocument;

namespace Kiv {

class AccountState;

/// Posts one reply to a chat conversation and reports the text the server stored. Deletes itself
/// after the answer.
class ConfabReply : public QObject {
    Q_OBJECT

public:
    /// The account state must outlive the reply.
    ConfabReply(AccountState *accountState, QObject *parent);

    void sendReplyMessage(const QString &conversationToken, const QString &message, const QString &replyTo);

signals:
    /// Once per request, also after an error (then usually with an empty text).
    void replyMessageSent(const QString &message);

private:
    void onReplyReceived(const QJsonDocument &json, int statusCode);

    AccountState *_accountState = nullptr;
};

} // namespace Kiv
