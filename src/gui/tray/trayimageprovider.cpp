/*
 * Serves images to QML from program resources, file icons and account servers without blocking the
 * interface. requestImageResponse() hands out an AsyncImageResponse, whose constructor splits the
 * id into a colour and candidates and starts loadNextCandidate(). Local sources finish at once; a
 * server source is requested in the access manager's thread, and its body returns through a
 * ReplyRelay to handleNetworkReply(), which delivers the image or moves on to the next candidate.
 * The outcome is passed on by setImageAndEmitFinished(), a null image standing for failure.
 */
#include "trayimageprovider.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"

#include <QBuffer>
#include <QColor>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QQuickTextureFactory>
#include <QSvgRenderer>

namespace {

/// Carries one server reply from the network thread to a response in the image-loading thread.
/// The response connects to it before it moves, so a response deleted meanwhile simply never
/// hears of it.
class ReplyRelay : public QObject {
    Q_OBJECT

signals:
    void bodyReceived(const QByteArray &body);
};

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // QUrl::port() is -1 when the URL names no port, so a URL without one and the same URL with
    // :443 count as different origins.
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

} // namespace

/// The work behind one "tray-image-provider" request; the QML engine owns it.
class AsyncImageResponse : public QQuickImageResponse {
    Q_OBJECT

public:
    AsyncImageResponse(const QString &id, const QSize &requestedSize, const Kiv::AccountManager *accountManager);

    QQuickTextureFactory *textureFactory() const override;

private:
    void loadNextCandidate();
    void handleNetworkReply(QIODevice *reply);
    void setImageAndEmitFinished(const QImage &image = {});

    const Kiv::AccountManager *_accountManager;
    QImage _image;
    QStringList _candidates;
    QSize _requestedSize;
    QColor _svgColour;
    QFileIconProvider _fileIconProvider;
    int _nextIndex = 0;
};

AsyncImageResponse::AsyncImageResponse(const QString &id, const QSize &requestedSize,
    const Kiv::AccountManager *accountManager)
    : _accountManager(accountManager)
{
    if (id.isEmpty()) {
        setImageAndEmitFinished();
        return;
    }

    // The colour is looked for at the end of the whole id, so it holds for all candidates:
    // x/a.svg;x/b.svg/white yields white and the sources x/a.svg and x/b.svg. A last part that is
    // no colour, such as b.svg, stays in its source.
    QString sources = id;
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty()) {
        const QColor colour(parts.last());
        if (colour.isValid()) {
            _svgColour = colour;
            sources.remove(QLatin1Char('/') + parts.last());
        }
    }

    _candidates = sources.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    _requestedSize = requestedSize;

    if (_candidates.isEmpty()) {
        setImageAndEmitFinished();
        return;
    }
    loadNextCandidate();
}

QQuickTextureFactory *AsyncImageResponse::textureFactory() const
{
    return QQuickTextureFactory::textureFactoryForImage(_image);
}

void AsyncImageResponse::setImageAndEmitFinished(const QImage &image)
{
    _image = image;
    // Always from the event loop, also when the answer is known in the constructor: a caller can
    // only connect to finished() after the response exists.
    QMetaObject::invokeMethod(this, &AsyncImageResponse::finished, Qt::QueuedConnection);
}

void AsyncImageResponse::loadNextCandidate()
{
    if (_nextIndex < 0 || _nextIndex >= _candidates.size()) {
        setImageAndEmitFinished();
        return;
    }

    const QString candidate = _candidates.at(_nextIndex);

    // A local source settles the request even when its icon is empty; the candidates after it are
    // not tried.
    if (candidate.startsWith(QLatin1String(":/client"))) {
        setImageAndEmitFinished(QIcon(candidate).pixmap(_requestedSize, QIcon::Normal, QIcon::Off).toImage());
        return;
    }

    if (candidate.startsWith(QLatin1String(":/fileicon"))) {
        // Ten is the length of ":/fileicon", so ":/fileicon/data/a.txt" becomes "/data/a.txt".
        const QFileInfo fileInfo(candidate.mid(10));
        setImageAndEmitFinished(_fileIconProvider.icon(fileInfo).pixmap(_requestedSize).toImage());
        return;
    }

    Kiv::AccountPtr account;
    const auto accounts = _accountManager ? _accountManager->accounts() : QList<Kiv::AccountStatePtr>();
    for (const auto &accountState : accounts) {
        if (!accountState)
            continue;
        const Kiv::AccountPtr candidateAccount = accountState->account();
        // The comparison includes any path in the account's URL, so of two accounts on one host
        // under /one and /two, a candidate below /two picks the second.
        if (candidateAccount && candidate.startsWith(candidateAccount->url().toString())) {
            account = candidateAccount;
            break;
        }
    }

    const QUrl url(candidate, QUrl::TolerantMode);
    // A text prefix alone would let "https://host.example.evil" pass for "https://host.example".
    if (!account || !url.isValid() || url.scheme().isEmpty() || !sameOrigin(url, account->url())) {
        setImageAndEmitFinished();
        return;
    }

    QNetworkAccessManager *accessManager = account->networkAccessManager();
    if (!accessManager) {
        setImageAndEmitFinished();
        return;
    }

    // Has no parent, since an object with one can't change threads; the relay deletes itself in
    // each of the three endings below: no reply, a finished one, or one destroyed early.
    auto relay = new ReplyRelay;
    connect(relay, &ReplyRelay::bodyReceived, this, [this](const QByteArray &body) {
        QBuffer buffer;
        buffer.setData(body);
        buffer.open(QIODevice::ReadOnly);
        handleNetworkReply(&buffer);
    });
    relay->moveToThread(accessManager->thread());
    // A QNetworkAccessManager may be used from its own thread only, so the request is started
    // there.
    QMetaObject::invokeMethod(accessManager, [relay, account, url] {
        QNetworkReply *reply = account->sendRawRequest(QByteArrayLiteral("GET"), url, QNetworkRequest());
        if (!reply) {
            emit relay->bodyReceived({});
            relay->deleteLater();
            return;
        }
        QObject::connect(reply, &QNetworkReply::finished, relay, [relay, reply] {
            // The body is read here, in the reply's own thread.
            emit relay->bodyReceived(reply->readAll());
            // Without this, deleting the reply would emit a second, empty body, and the response
            // would go on to the next candidate although it has been answered.
            QObject::disconnect(reply, &QObject::destroyed, relay, nullptr);
            reply->deleteLater();
            relay->deleteLater();
        });
        // A reply that goes away unfinished (its access manager was replaced) counts as empty.
        QObject::connect(reply, &QObject::destroyed, relay, [relay] {
            emit relay->bodyReceived({});
            relay->deleteLater();
        });
    });

    // With the access manager in another thread the answer comes as a queued call, so the index
    // has moved on before handleNetworkReply() can ask for another candidate.
    ++_nextIndex;
}

void AsyncImageResponse::handleNetworkReply(QIODevice *reply)
{
    if (!reply) {
        setImageAndEmitFinished();
        return;
    }

    const QByteArray body = reply->readAll();
    if (body.isEmpty() || body == "[]") {
        loadNextCandidate();
        return;
    }

    // Judged by the first four bytes; an SVG that begins with an XML declaration is left to
    // QImage::fromData() and not recoloured.
    if (body.startsWith("<svg")) {
        QSvgRenderer renderer;
        if (!renderer.load(body)) {
            loadNextCandidate();
            return;
        }
        // An SVG is drawn at the requested size only.
        if (_requestedSize.isEmpty()) {
            setImageAndEmitFinished();
            return;
        }
        QImage drawn(_requestedSize, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, and the SVG need not cover them all.
        drawn.fill(QColor(Qt::transparent));
        {
            QPainter painter(&drawn);
            renderer.render(&painter);
        }
        if (_svgColour.isValid()) {
            QImage coloured(_requestedSize, QImage::Format_ARGB32);
            coloured.fill(_svgColour);
            {
                QPainter painter(&coloured);
                // Keeps the plain colour but takes the drawing's opacity: a pixel drawn at alpha
                // 128 shows the colour at about half strength, an untouched one stays transparent.
                painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
                painter.drawImage(0, 0, drawn);
            }
            setImageAndEmitFinished(coloured);
        } else {
            setImageAndEmitFinished(drawn);
        }
        return;
    }

    setImageAndEmitFinished(QImage::fromData(body));
}

namespace Kiv {

TrayImageProvider::TrayImageProvider(AccountManager *accountManager)
    : _accountManager(accountManager)
{
}

QQuickImageResponse *TrayImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new AsyncImageResponse(id, requestedSize, _accountManager);
}

} // namespace Kiv

#include "trayimageprovider.moc"
