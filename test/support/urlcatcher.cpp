/*
 * Registers itself as the desktop services' handler for a set of URL schemes and collects what is
 * opened in a list guarded by a mutex, until its destructor gives the schemes back.
 */
#include "urlcatcher.h"

#include <QDesktopServices>
#include <QMutexLocker>

namespace Kiv::Test {

UrlCatcher::UrlCatcher(const QStringList &schemes)
    : _schemes(schemes)
{
    for (const QString &scheme : _schemes)
        QDesktopServices::setUrlHandler(scheme, this, "openUrl");
}

UrlCatcher::~UrlCatcher()
{
    for (const QString &scheme : _schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

QList<QUrl> UrlCatcher::urls() const
{
    QMutexLocker lock(&_mutex);
    return _urls;
}

void UrlCatcher::clear()
{
    QMutexLocker lock(&_mutex);
    _urls.clear();
}

void UrlCatcher::openUrl(const QUrl &url)
{
    {
        QMutexLocker lock(&_mutex);
        _urls.append(url);
    }
    // Emitted after the lock is released: a directly connected slot may call urls() or clear(),
    // which would deadlock on the non-recursive mutex.
    emit caught(url);
}

} // namespace Kiv::Test
