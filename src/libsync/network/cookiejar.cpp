/*
 * Keeps an account's cookies across restarts. save() writes the unexpired cookies one per line,
 * and restore() reads the lines back, drops what has expired meanwhile and replaces the jar's
 * whole content. Both leave session cookies alone, as these have no expiry date to compare.
 */
#include "network/cookiejar.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QSaveFile>

namespace Kiv {

Q_LOGGING_CATEGORY(lcCookieJar, "corvane.sync.cookiejar", QtInfoMsg)

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{
}

CookieJar::~CookieJar() = default;

bool CookieJar::save(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!QDir().mkpath(info.absolutePath())) {
        qCWarning(lcCookieJar) << "Could not create the folder of" << fileName;
        return false;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCookieJar) << "Could not write cookies to" << fileName << file.errorString();
        return false;
    }
    // Set before the first cookie is written, so the data is not readable by others even for a
    // moment.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie &cookie : allCookies()) {
        if (!cookie.isSessionCookie() && cookie.expirationDate() < now)
            continue;
        file.write(cookie.toRawForm(QNetworkCookie::Full));
        file.write("\n");
    }
    // commit() also fails if an earlier write() did, which is why those results are not checked
    // one by one. On failure the previous file stays.
    if (!file.commit()) {
        qCWarning(lcCookieJar) << "Could not write cookies to" << fileName << file.errorString();
        return false;
    }
    return true;
}

bool CookieJar::restore(const QString &fileName)
{
    QFile file(fileName);
    // A file that cannot be opened leaves the jar's cookies as they were.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QList<QNetworkCookie> cookies;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        for (const QNetworkCookie &cookie : QNetworkCookie::parseCookies(line)) {
            if (!cookie.isSessionCookie() && cookie.expirationDate() < now)
                continue;
            cookies.append(cookie);
        }
    }
    setAllCookies(cookies);
    return true;
}

void CookieJar::clearCookies()
{
    setAllCookies({});
}

} // namespace Kiv
