#pragma once

#include "vandrasynclib.h"

#include <QNetworkCookieJar>
#include <QString>

namespace Kiv {

/// The cookie jar of an account, saved to and restored from a file of its own. The file holds one
/// cookie a line in Set-Cookie form (QNetworkCookie::toRawForm); session cookies are kept too, so a
/// restart keeps the server session. The file is written through a temporary file and a rename and
/// is readable by the user only.
class VANDRASYNC_EXPORT CookieJar : public QNetworkCookieJar {
    Q_OBJECT

public:
    explicit CookieJar(QObject *parent = nullptr);
    ~CookieJar() override;

    bool save(const QString &fileName);
    bool restore(const QString &fileName);
    /// Drops every cookie.
    void clearCookies();

    using QNetworkCookieJar::allCookies;
};

} // namespace Kiv
