#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace Kiv {

/// What the proxy authentication asks of the user. ProxyAuthHandler opens no window: the program sets
/// one delegate (ProxyAuthHandler::setUiDelegate), and it opens the window.
class ProxyAuthUiDelegate {
public:
    struct Credentials {
        QString user;
        QString password;
    };

    virtual ~ProxyAuthUiDelegate() = default;

    /// Asks for the credentials of the proxy at address ("host:port") and returns without waiting;
    /// refused: the proxy refused the ones given before, which the question tells the user.
    /// answer is called once: with the credentials, or without them when the user cancelled or the
    /// question went away.
    virtual void askProxyCredentials(const QString &address, bool refused,
        std::function<void(std::optional<Credentials>)> answer)
        = 0;
};

} // namespace Kiv
