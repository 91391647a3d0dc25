/*
 * Requests a user's picture over HTTP, decodes the reply, and can crop a picture to a circle.
 * start() joins the account URL with the path fixed in the constructor and then hands over to
 * AbstractNetworkJob. finished() reports through avatarPixmap, with the image left null unless a
 * 200 reply could be decoded. makeCircularAvatar() needs no request and works on an image already
 * at hand.
 */
#include "services/avatarjob.h"

#include <QImage>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcAvatarJob, "corvane.sync.networkjob.avatar", QtInfoMsg)

QString avatarPath(const QString &userId, int size)
{
    return QStringLiteral("index.php/avatar/%1/%2").arg(QString::fromLatin1(QUrl::toPercentEncoding(userId))).arg(size);
}
} // namespace

AvatarJob::AvatarJob(const JobAccountPtr &account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, avatarPath(userId, size), parent)
{
}

void AvatarJob::start()
{
    QNetworkRequest request;
    request.setRawHeader("Accept", "image/png,image/jpeg,image/*");
    // The user id is already percent-encoded in the path; keep it as one segment.
    QUrl url = makeAccountUrl(QString());
    // Read fully encoded, because the joined path is set back below as encoded text in strict
    // mode.
    QString base = url.path(QUrl::FullyEncoded);
    if (!base.endsWith(QLatin1Char('/')))
        base.append(QLatin1Char('/'));
    url.setPath(base + path(), QUrl::StrictMode);
    sendRequest("GET", url, request);
    AbstractNetworkJob::start();
}

bool AvatarJob::finished()
{
    QImage image;
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (r && r->error() == QNetworkReply::NoError && httpStatus == 200) {
        image = QImage::fromData(r->readAll());
        if (image.isNull())
            qCWarning(lcAvatarJob) << "The avatar reply is not an image";
    } else {
        qCInfo(lcAvatarJob) << "No avatar:" << errorString() << "HTTP status" << httpStatus;
    }
    emit avatarPixmap(image);
    return true;
}

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull())
        return {};
    const int dim = qMin(baseAvatar.width(), baseAvatar.height());
    QImage avatar(dim, dim, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and those outside the clip circle are not painted later.
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, dim, dim);
    painter.setClipPath(circle);
    // Centres the square on the longer side: a 200x100 image gives dim 100 and a source starting
    // at x 50, y 0.
    const QRect source((baseAvatar.width() - dim) / 2, (baseAvatar.height() - dim) / 2, dim, dim);
    painter.drawImage(QRect(0, 0, dim, dim), baseAvatar, source);
    painter.end();
    return avatar;
}

} // namespace Kiv
