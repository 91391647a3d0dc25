// A Qt Quick window that shows two images, one from a file and one from an image provider, and quits after
// its first frame: run in a sanitizer build, LeakSanitizer reports the textures the software scene graph
// made for them (QSGRenderContext::textureForFactory) and the images they hold. See README.md.
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QTemporaryDir>

namespace {

class RedImages : public QQuickImageProvider {
public:
    RedImages()
        : QQuickImageProvider(QQuickImageProvider::Image)
    {
    }

    QImage requestImage(const QString &, QSize *size, const QSize &) override
    {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::red);
        *size = image.size();
        return image;
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("red.png"));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    if (!image.save(path))
        return 2;

    QQmlApplicationEngine engine;
    engine.addImageProvider(QStringLiteral("red"), new RedImages);
    engine.loadData("import QtQuick\nWindow { visible: true; width: 32; height: 32\n    Image { source: \""
        + QUrl::fromLocalFile(path).toEncoded() + "\" }\n    Image { x: 16; source: \"image://red/1\" }\n}");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return 2;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    return app.exec();
}
