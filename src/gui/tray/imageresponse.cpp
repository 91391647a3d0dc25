#include "imageresponse.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "services/avatarjob.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QQuickTextureFactory>
#include <QSvgRenderer>
#include <QThread>

Q_LOGGING_CATEGORY(lcImageResponse, "corvane.gui.imageprovider", QtInfoMsg)

namespace {

/// Carries an image from the GUI thread to a response in the image-loading thread. The response
/// connects to it before it moves, so a response deleted meanwhile never hears of it.
class ImageRelay : public QObject {
    Q_OBJECT

signals:
    void imageReady(const QImage &image);
};

QImage fallbackImage(const QString &svgPath)
{
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svgPath);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

/// The stored avatar of the listed account with that id. GUI thread only: the accounts and their
/// avatars change there.
QImage storedAvatar(const Kiv::AccountManager *accountManager, const QString &accountId)
{
    if (!accountManager)
        return {};
    const auto accounts = accountManager->accounts();
    for (const auto &accountState : accounts) {
        const Kiv::AccountPtr account = accountState ? accountState->account() : Kiv::AccountPtr();
        if (account && account->id() == accountId)
            return Kiv::AvatarJob::makeCircularAvatar(account->avatar());
    }
    return {};
}

} // namespace

namespace Kiv {

ImageResponse::ImageResponse(const QString &id, const QSize &requestedSize, QThreadPool *pool,
    AccountManager *accountManager)
{
    Q_UNUSED(pool)

    if (id == QLatin1String("fallbackWhite")) {
        setImageAndEmitFinished(fallbackImage(QStringLiteral(":/client/theme/white/user.svg")));
        return;
    }
    if (id == QLatin1String("fallbackBlack")) {
        setImageAndEmitFinished(fallbackImage(QStringLiteral(":/client/theme/black/user.svg")));
        return;
    }

    if (id.startsWith(QLatin1String("user-id="))) {
        const QString rest = id.split(QLatin1Char('=')).last();
        const QStringList pieces = rest.split(QStringLiteral("/local-account:"));
        const QString userId = pieces.first();
        const QString accountName = pieces.last();

        const AccountStatePtr accountState = accountManager ? accountManager->accountByDisplayName(accountName)
                                                            : AccountStatePtr();
        const AccountPtr account = accountState ? accountState->account() : AccountPtr();
        QNetworkAccessManager *accessManager = account ? account->networkAccessManager() : nullptr;
        if (!accessManager) {
            qCWarning(lcImageResponse) << "Invalid account:" << accountName;
            setImageAndEmitFinished({});
            return;
        }

        auto relay = new ImageRelay;
        connect(relay, &ImageRelay::imageReady, this, &ImageResponse::setImageAndEmitFinished);
        relay->moveToThread(accessManager->thread());
        const int size = requestedSize.width() >= 1 ? requestedSize.width() : 64;
        QMetaObject::invokeMethod(accessManager, [relay, account, userId, size] {
            auto job = new AvatarJob(account, userId, size, nullptr);
            QObject::connect(job, &AvatarJob::avatarPixmap, relay, [relay](const QImage &image) {
                emit relay->imageReady(AvatarJob::makeCircularAvatar(image));
                relay->deleteLater();
            });
            job->start();
        });
        return;
    }

    // An account id; "01" names the same account as "1", a non-number the account "0".
    const QString accountId = QString::number(id.toLongLong());
    QThread *guiThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    if (!guiThread || QThread::currentThread() == guiThread) {
        setImageAndEmitFinished(storedAvatar(accountManager, accountId));
        return;
    }
    // Called from an image-loading thread: read the accounts where they change.
    auto relay = new ImageRelay;
    connect(relay, &ImageRelay::imageReady, this, &ImageResponse::setImageAndEmitFinished);
    relay->moveToThread(guiThread);
    QMetaObject::invokeMethod(relay, [relay, accountManager, accountId] {
        emit relay->imageReady(storedAvatar(accountManager, accountId));
        relay->deleteLater();
    });
}

QQuickTextureFactory *ImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

void ImageResponse::setImageAndEmitFinished(const QImage &image)
{
    _image = image;
    // Always from the event loop, also when the answer is known in the constructor: a caller can
    // only connect to finished() after the response exists.
    QMetaObject::invokeMethod(this, &ImageResponse::finished, Qt::QueuedConnection);
}

} // namespace Kiv

#include "imageresponse.moc"
