#pragma once

#include <QQuickAsyncImageProvider>
#include <QThreadPool>

namespace Kiv {

class AccountManager;

/// Image provider "avatars": round user pictures for QML. Ids:
///   "fallbackWhite", "fallbackBlack"          a generic user picture, 128 x 128
///   "user-id=<user>/local-account:<account>"  the avatar of <user> on the server of the account
///                                             whose display name is <account>
///   "<account id>"                            the stored avatar of that account
/// The accounts are those of `accountManager` (not owned, may be null: none; it outlives the provider).
class ImageProvider : public QQuickAsyncImageProvider {
public:
    explicit ImageProvider(AccountManager *accountManager);
    ~ImageProvider() override;

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

private:
    AccountManager *_accountManager;
    QThreadPool _pool;
};

} // namespace Kiv
