#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace Kiv::Test {

/// Takes what the program hands to QDesktopServices::openUrl for the given schemes, for as long as it
/// lives: nothing reaches the desktop's browser, mail program or file manager. The opener may run on any
/// thread.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(const QStringList &schemes);
    ~UrlCatcher() override;

    /// The URLs taken so far, oldest first.
    QList<QUrl> urls() const;
    void clear();

signals:
    /// Emitted on the thread that asked to open url.
    void caught(const QUrl &url);

private slots:
    // QDesktopServices calls it by name.
    void openUrl(const QUrl &url);

private:
    const QStringList _schemes;
    mutable QMutex _mutex;
    QList<QUrl> _urls;
};

} // namespace Kiv::Test
