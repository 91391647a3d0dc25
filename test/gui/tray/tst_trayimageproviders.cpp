/*
 * Tests image providers that turn textual ids into pictures: themed SVG icons in a chosen colour,
 * pictures fetched from an account's server or taken from resources, and user avatars. A local
 * fake server and an account connected to it are set up before a test and torn down after it. The
 * SVG provider answers directly with an image, while the other two hand back asynchronous
 * responses, which waitForImage runs to completion. Expected results are then checked by size, by
 * a sampled pixel, by the corners' alpha or by the requests the server recorded. The *_data
 * functions supply the rows that the test of the same name fetches.
 */
#include "tray/imageprovider.h"
#include "fetchedcredentials.h"
#include "tray/svgimageprovider.h"
#include "tray/trayimageprovider.h"

#include "trayaccountfixture.h"

#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "fakeserver.h"
#include "testenv.h"

#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageResponse>
#include <QQuickTextureFactory>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Builds a one-colour picture and encodes it in memory. PNG is lossless, so tests may compare the
// decoded colour exactly.
QByteArray pngOf(const QColor &colour, const QSize &size = QSize(20, 20))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// The red square covers 2 to 8 of a 10 x 10 canvas, leaving a transparent border of 2. Rendered at
// 20 x 20 it spans 4 to 16, so the centre pixel (10, 10) lies well inside it.
const QByteArray redSquareSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                                "<rect x=\"2\" y=\"2\" width=\"6\" height=\"6\" fill=\"#ff0000\"/></svg>";

/// Runs an asynchronous request to its end and returns the image (null when the response never finished).
QImage waitForImage(QQuickImageResponse *response)
{
    // Takes ownership, so the response is deleted on both return paths. A timeout gives a 1 x 1
    // image that is not null: tests expecting a null image then fail instead of mistaking a hung
    // request for an empty answer.
    std::unique_ptr<QQuickImageResponse> owned(response);
    QSignalSpy finished(response, &QQuickImageResponse::finished);
    // Responses that answer in their constructor have emitted already.
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 10000))
        return QImage(1, 1, QImage::Format_Mono);
    // The caller owns the factory it gets here. A response without a factory counts as a null
    // image, which is how the tests recognise "no picture".
    std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
    return factory ? factory->image() : QImage();
}

// Integer division picks (10, 10) for a 20 x 20 image. A null image has no pixel to read, so
// callers check for null or compare the size first.
QRgb centre(const QImage &image)
{
    return image.pixel(image.width() / 2, image.height() / 2);
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each data row where
// there are rows. Environment, server and account are therefore new for a row, whereas the account
// manager is one object for the whole run and is shut down in between.
class TestTrayImageProviders : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountManager _accountManager;
    std::unique_ptr<FakeServer> _server;
    AccountPtr _account;

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        _server = std::make_unique<FakeServer>();
        // Listening has to come before the account is made, because the account is built from the
        // server's URL.
        QVERIFY(_server->listen());
        _account = makeAccount(_server->url(), QStringLiteral("user"), QStringLiteral("secret"));
        _account->setCredentials(new FetchedCredentials<>(QStringLiteral("user"), QStringLiteral("secret")));
        // Connection checks of an unconnected account replace its access manager, and with it the
        // replies still out: let the account connect first.
        routeConnectionCheck(*_server, {}, "28.0.1");
        AccountState *state = _accountManager.addAccount(_account);
        // Waits by running the event loop, which the connection check needs to make progress.
        // Tests start only once the account is connected.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 10000);
    }

    // Takes things down in the reverse order of init(): the manager lets go of its accounts while
    // the server and the environment still exist, and the environment goes last.
    void cleanup()
    {
        _accountManager.shutdown();
        _account.reset();
        _server.reset();
        _env.reset();
    }

    // Coloured theme icons ("svgimage-custom-color").

    void svgPreColouredVariant()
    {
        Ui::SvgImageProvider provider;
        const QImage white = provider.requestImage(QStringLiteral("state-ok.svg/white"), nullptr, QSize(16, 16));
        QCOMPARE(white, QIcon(QStringLiteral(":/client/theme/white/state-ok.svg")).pixmap(QSize(16, 16)).toImage());

        // With no colour after the file name, the result has to match the black variant of the
        // theme icon.
        const QImage black = provider.requestImage(QStringLiteral("state-ok.svg"), nullptr, QSize(16, 16));
        QCOMPARE(black, QIcon(QStringLiteral(":/client/theme/black/state-ok.svg")).pixmap(QSize(16, 16)).toImage());
    }

    void svgPaintedInAnyColour_data()
    {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("red") << "#ff0000" << QColor(255, 0, 0);
        QTest::newRow("named") << "blue" << QColor(0, 0, 255);
        // The text form is #AARRGGBB, so the leading 80 is the alpha: hexadecimal 80 is 128.
        QTest::newRow("translucent red keeps its alpha") << "#80ff0000" << QColor(255, 0, 0, 128);
        // Translucent white is looked up by its name without alpha: the opaque white variant.
        QTest::newRow("translucent white") << "#80ffffff" << QColor(255, 255, 255);
    }

    void svgPaintedInAnyColour()
    {
        QFETCH(QString, colour);
        QFETCH(QColor, expected);
        Ui::SvgImageProvider provider;
        // The id is the icon's file name, a slash and the colour, for example
        // "state-ok.svg/#ff0000".
        const QImage image = provider.requestImage(QStringLiteral("state-ok.svg/") + colour, nullptr, QSize(32, 32));
        QCOMPARE(image.size(), QSize(32, 32));
        const QColor middle = image.pixelColor(16, 16);
        // Premultiplying on the way may move a translucent channel by a step.
        QVERIFY2(qAbs(middle.red() - expected.red()) <= 2 && qAbs(middle.green() - expected.green()) <= 2
                && qAbs(middle.blue() - expected.blue()) <= 2 && qAbs(middle.alpha() - expected.alpha()) <= 2,
            qPrintable(middle.name(QColor::HexArgb)));
        // Outside the icon's circle the picture stays transparent.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void svgIncorrectIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << ""
                               << "Image id is incorrect!";
        QTest::newRow("only slashes") << "///"
                                      << "Image id is incorrect!";
        QTest::newRow("not a colour") << "state-ok.svg/nocolour"
                                      << "Image id is incorrect!";
        // The colour is valid here, so the failure comes from the icon name alone and brings a
        // different warning.
        QTest::newRow("unknown icon") << "nothing.svg/red"
                                      << "Failed to find base SVG file for \"nothing.svg\"";
    }

    void svgIncorrectIds()
    {
        QFETCH(QString, id);
        QFETCH(QString, warning);
        Ui::SvgImageProvider provider;
        // Must be set before the request that triggers the warning. Qt Test also fails the test if
        // the announced message does not appear, so this checks the text as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        QVERIFY(provider.requestImage(id, nullptr, QSize(16, 16)).isNull());
    }

    void svgReportedSize_data()
    {
        // The size of the returned image and the size written through the pointer are separate
        // expectations, since they can differ: "repainted, no size" gives a 64 x 64 image but
        // reports 16 x 16.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<QSize>("reported");
        // Without a source size the provider asks for 64 x 64; a repaint then reports the SVG's own size.
        QTest::newRow("pre-coloured, no size") << "state-ok.svg/white" << QSize() << QSize(64, 64) << QSize(64, 64);
        QTest::newRow("repainted, no size") << "state-ok.svg/red" << QSize() << QSize(64, 64) << QSize(16, 16);
        // QSize(0, 0) is not the same as QSize(), which is -1 x -1 and invalid. With 0 x 0 the
        // image comes out at 16 x 16 instead of 64 x 64.
        QTest::newRow("pre-coloured, 0 x 0") << "state-ok.svg/white" << QSize(0, 0) << QSize(16, 16) << QSize(64, 64);
        QTest::newRow("repainted, 0 x 0") << "state-ok.svg/red" << QSize(0, 0) << QSize(16, 16) << QSize(16, 16);
    }

    void svgReportedSize()
    {
        QFETCH(QString, id);
        QFETCH(QSize, requested);
        QFETCH(QSize, imageSize);
        QFETCH(QSize, reported);
        Ui::SvgImageProvider provider;
        // Starts out invalid, so a provider that left it untouched would fail the comparison
        // below.
        QSize size;
        const QImage image = provider.requestImage(id, &size, requested);
        QCOMPARE(image.size(), imageSize);
        QCOMPARE(size, reported);
    }

    // Server images and resources ("tray-image-provider").

    void trayCandidates_data()
    {
        // An id lists candidates separated by semicolons, tried from left to right. The last
        // column holds the image paths the server should see, in order, which shows where the
        // search stopped.
        QTest::addColumn<QString>("id"); // "%1" = the server's URL
        QTest::addColumn<QColor>("colour"); // of the centre; invalid: a null image
        QTest::addColumn<QStringList>("requested");

        QTest::newRow("empty reply falls through")
            << "%1/empty;%1/green.png" << QColor(Qt::green) << QStringList{"/empty", "/green.png"};
        QTest::newRow("[] falls through")
            << "%1/brackets;%1/green.png" << QColor(Qt::green) << QStringList{"/brackets", "/green.png"};
        // Both candidates are asked for and neither yields a picture, so the response finishes
        // with a null image.
        QTest::newRow("nothing left") << "%1/empty;%1/brackets" << QColor() << QStringList{"/empty", "/brackets"};
        QTest::newRow("first that yields wins")
            << "%1/blue.png;%1/green.png" << QColor(Qt::blue) << QStringList{"/blue.png"};
        QTest::newRow("SVG keeps its colours") << "%1/square.svg" << QColor(Qt::red) << QStringList{"/square.svg"};
        // The trailing "/white" is a colour and not part of the address: the server sees a request
        // for /square.svg.
        QTest::newRow("SVG recoloured white")
            << "%1/square.svg/white" << QColor(Qt::white) << QStringList{"/square.svg"};
        QTest::newRow("last segment taken as colour") << "%1/icon/red" << QColor(Qt::red) << QStringList{"/icon"};
        // The resource gives the picture itself, so the server gets no image request.
        QTest::newRow("resource ends the search")
            << ":/client/theme/black/state-ok.svg;%1/green.png" << QColor(Qt::black) << QStringList{};
        // A refused candidate ends the search instead of being skipped: /green.png could be
        // served, yet it is not requested and the result is null.
        QTest::newRow("no account's server") << "http://127.0.0.1:1/x.png;%1/green.png" << QColor() << QStringList{};
        QTest::newRow("not a URL") << "nonsense;%1/green.png" << QColor() << QStringList{};
    }

    void trayCandidates()
    {
        QFETCH(QString, id);
        QFETCH(QColor, colour);
        QFETCH(QStringList, requested);
        _server->route("GET", QStringLiteral("/empty"), Reply::text(200));
        _server->route("GET", QStringLiteral("/brackets"), Reply::json("[]"));
        _server->route("GET", QStringLiteral("/green.png"),
            Reply::text(200, pngOf(Qt::green)).header("Content-Type", "image/png"));
        _server->route("GET", QStringLiteral("/blue.png"),
            Reply::text(200, pngOf(Qt::blue)).header("Content-Type", "image/png"));
        _server->route("GET", QStringLiteral("/square.svg"), Reply::text(200, redSquareSvg));
        _server->route("GET", QStringLiteral("/icon"), Reply::text(200, redSquareSvg));
        // Forgets what init() caused while connecting, so the record starts with this row.
        _server->clearRequests();

        TrayImageProvider provider(&_accountManager);
        // One arg() call replaces all "%1" markers in the id, so both candidates get the same
        // server URL.
        const QImage image = waitForImage(
            provider.requestImageResponse(id.arg(_server->url().toString()), QSize(20, 20)));
        if (colour.isValid()) {
            QVERIFY(!image.isNull());
            // rgb() leaves alpha out, so this compares the colour channels alone.
            QCOMPARE(QColor(centre(image)).rgb(), colour.rgb());
        } else {
            QVERIFY(image.isNull());
        }

        // The account's own connection checks reach the server too: look at the image requests only.
        const QStringList imagePaths{"/empty", "/brackets", "/green.png", "/blue.png", "/square.svg", "/icon"};
        QStringList paths;
        for (const auto &request : _server->requests()) {
            if (imagePaths.contains(request.path))
                paths.append(request.path);
        }
        // Compares order and number too, so a repeated request for the same picture would fail
        // here.
        QCOMPARE(paths, requested);
    }

    void traySvgNeedsASize()
    {
        _server->route("GET", QStringLiteral("/square.svg"), Reply::text(200, redSquareSvg));
        TrayImageProvider provider(&_accountManager);
        // The same drawing renders in trayCandidates with a size of 20 x 20. With an invalid size
        // the answer is a null image.
        const QImage image = waitForImage(
            provider.requestImageResponse(_server->url(QStringLiteral("/square.svg")).toString(), QSize()));
        QVERIFY(image.isNull());
    }

    void trayAccountUrlPrefixOnAnotherServer()
    {
        // "http://127.0.0.1:<port>@127.0.0.1:<other port>/x" begins with the account's URL as text,
        // yet names another server.
        FakeServer other;
        // The port is known only after listening, and the id below needs it.
        QVERIFY(other.listen());
        other.route("GET", QStringLiteral("/x.png"), Reply::text(200, pngOf(Qt::green)));
        const QString id = _server->url().toString() + QStringLiteral("@127.0.0.1:") + QString::number(other.port())
            + QStringLiteral("/x.png");
        TrayImageProvider provider(&_accountManager);
        QVERIFY(waitForImage(provider.requestImageResponse(id, QSize(20, 20))).isNull());
        // A null image could also come from a request that failed. The empty record shows that the
        // other server was not contacted at all.
        QVERIFY(other.requests().isEmpty());
    }

    void trayFileIcon()
    {
        const QString file = _env->writeFile(QStringLiteral("doc.txt"), "text");
        TrayImageProvider provider(&_accountManager);
        const QImage image = waitForImage(
            provider.requestImageResponse(QStringLiteral(":/fileicon") + file, QSize(16, 16)));
        // Whatever icon the platform has for it: the request ends, with an image of that size or none.
        QVERIFY(image.isNull() || image.size() == QSize(16, 16));
    }

    void trayImageInQml()
    {
        _server->route("GET", QStringLiteral("/green.png"), Reply::text(200, pngOf(Qt::green)));
        QQmlEngine engine;
        engine.addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider(&_accountManager));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nImage { sourceSize.width: 20; sourceSize.height: 20; source: "
                          "\"image://tray-image-provider/"
                + _server->url(QStringLiteral("/green.png")).toString().toUtf8() + "\" }",
            QUrl());
        // Declared after the engine and the component, so the item is destroyed before both.
        std::unique_ptr<QObject> image(component.create());
        QVERIFY2(image, qPrintable(component.errorString()));
        // Image.Ready is 1.
        QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1, 10000);
        QCOMPARE(image->property("sourceSize").toSize(), QSize(20, 20));
    }

    // Avatars ("avatars").

    void avatarFallbacks_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("white") << "fallbackWhite" << QSize(16, 16) << QColor(Qt::white);
        QTest::newRow("black") << "fallbackBlack" << QSize() << QColor(Qt::black);
    }

    void avatarFallbacks()
    {
        QFETCH(QString, id);
        QFETCH(QSize, requested);
        QFETCH(QColor, colour);
        ImageProvider provider(&_accountManager);
        const QImage image = waitForImage(provider.requestImageResponse(id, requested));
        // The fallback picture keeps its own 128 x 128 size, whether 16 x 16 or no size was
        // requested.
        QCOMPARE(image.size(), QSize(128, 128));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(image.pixelColor(127, 0).alpha(), 0);
        QCOMPARE(QColor(image.pixel(64, 40)).rgb(), colour.rgb());
    }

    void avatarOfAnotherUser_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<int>("size");
        QTest::newRow("no size") << QSize(0, 0) << 64;
        QTest::newRow("32 wide") << QSize(32, 32) << 32;
    }

    void avatarOfAnotherUser()
    {
        QFETCH(QSize, requested);
        QFETCH(int, size);
        // The requested size is part of the path, so the route answers only if the provider asks
        // for the expected one: 0 x 0 must lead to /index.php/avatar/alice/64, and 32 x 32 to
        // /index.php/avatar/alice/32.
        const QString path = QStringLiteral("/index.php/avatar/alice/%1").arg(size);
        _server->route("GET", path,
            Reply::text(200, pngOf(Qt::blue, QSize(size, size))).header("Content-Type", "image/png"));

        ImageProvider provider(&_accountManager);
        // The id names the user whose avatar is wanted and, by display name, the local account to
        // fetch it through.
        const QString id = QStringLiteral("user-id=alice/local-account:") + _account->displayName();
        const QImage image = waitForImage(provider.requestImageResponse(id, requested));
        // Filtering by method and path keeps the account's connection checks out of the count.
        QCOMPARE(_server->requests("GET", path).size(), 1);
        QCOMPARE(image.size(), QSize(size, size));
        QCOMPARE(QColor(centre(image)).rgb(), QColor(Qt::blue).rgb());
        // Made round: the corners are transparent.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void avatarOfUnknownAccount()
    {
        ImageProvider provider(&_accountManager);
        QTest::ignoreMessage(QtWarningMsg, "Invalid account: \"nobody@nowhere\"");
        const QImage image = waitForImage(
            provider.requestImageResponse(QStringLiteral("user-id=alice/local-account:nobody@nowhere"), QSize()));
        QVERIFY(image.isNull());
    }

    void storedAvatarByAccountId_data()
    {
        // Ids are matched as numbers, not as text. Were the account's id 1, the rows would ask for
        // "1", "01" and "91", and the first two would find it.
        QTest::addColumn<QString>("idText"); // "%1" = the account's id
        QTest::addColumn<bool>("found");
        QTest::newRow("id") << "%1" << true;
        QTest::newRow("leading zero") << "0%1" << true;
        QTest::newRow("other id") << "9%1" << false;
    }

    void storedAvatarByAccountId()
    {
        QFETCH(QString, idText);
        QFETCH(bool, found);
        // The stored avatar is opaque up to its corners, so a transparent corner in the result
        // shows that the provider did the rounding.
        QImage avatar(40, 40, QImage::Format_ARGB32);
        avatar.fill(Qt::magenta);
        _account->setAvatar(avatar);

        ImageProvider provider(&_accountManager);
        const QImage image = waitForImage(provider.requestImageResponse(idText.arg(_account->id()), QSize()));
        QCOMPARE(image.isNull(), !found);
        if (found) {
            QCOMPARE(QColor(centre(image)).rgb(), QColor(Qt::magenta).rgb());
            QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        }
    }

    void storedAvatarMissing()
    {
        // The id still belongs to an account, but there is no picture to give. The response has to
        // finish all the same, with a null image.
        _account->setAvatar(QImage());
        ImageProvider provider(&_accountManager);
        QVERIFY(waitForImage(provider.requestImageResponse(_account->id(), QSize())).isNull());
    }
};

// Supplies main() with the application object that pixmaps and QML need. The .moc include below is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestTrayImageProviders)
#include "tst_trayimageproviders.moc"
