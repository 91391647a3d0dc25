#pragma once

#include "socketapi/socketapiuidelegate.h"

namespace Kiv {

/// Opens the windows the socket API's commands ask for (SocketApiUiDelegate): command windows
/// (CommandWindows), one per kind and path, each deleted once closed.
class SocketApiDialogs : public SocketApiUiDelegate {
public:
    void askDeleteItem(const QString &path, const QString &question, std::function<void(bool remove)> answer) override;
    void resolveConflict(const QString &path, const QString &conflictFile, const QString &baseFile,
        std::function<void()> resolved) override;
    void showEncryptionMessage(const QString &path, bool failed, const QString &title, const QString &text) override;
    bool askLinkSharePassword(const QString &serverPath,
        std::function<void(const std::optional<QString> &password)> answer) override;
    void showLinkShareError(const QString &serverPath, const QString &message) override;
    void openBrowser(const QUrl &url) override;
    void openEmailComposer(const QString &subject, const QString &body) override;
    void openLocalFile(const QString &localPath) override;
};

} // namespace Kiv
