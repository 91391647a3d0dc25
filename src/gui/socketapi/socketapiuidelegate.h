#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace Kiv {

/// What the socket API's commands ask of the user. They open no window themselves: the program sets
/// one delegate (SocketApi::setUiDelegate), and it opens the windows. Every question is asked without
/// an event loop of its own: its answer comes later, when the client or the folder may be gone. A
/// window of the same kind for the same path that is still open is raised instead, and answers for both.
class SocketApiUiDelegate {
public:
    virtual ~SocketApiUiDelegate() = default;

    /// Whether to delete the item at path for good; question tells what goes. answer is called at most
    /// once, true to delete.
    virtual void askDeleteItem(const QString &path, const QString &question, std::function<void(bool remove)> answer)
        = 0;
    /// Lets the user choose between the conflict copy at conflictFile and its base file at baseFile, for
    /// the request about path; resolved is called once the user has chosen.
    virtual void resolveConflict(const QString &path, const QString &conflictFile, const QString &baseFile,
        std::function<void()> resolved)
        = 0;
    /// How encrypting the folder at path ended; a newer message about the path replaces an open one.
    virtual void showEncryptionMessage(const QString &path, bool failed, const QString &title, const QString &text) = 0;
    /// The public link being made for serverPath needs a password. False when the question is open for
    /// the path already (raised, answer not called); else answer is called once, without a password when
    /// the user gave none.
    virtual bool askLinkSharePassword(const QString &serverPath,
        std::function<void(const std::optional<QString> &password)> answer)
        = 0;
    /// The public link of serverPath could not be found or made.
    virtual void showLinkShareError(const QString &serverPath, const QString &message) = 0;
    /// Opens url (a private link, a document in the server's editor) in the browser.
    virtual void openBrowser(const QUrl &url) = 0;
    /// Opens the mail program on a new message.
    virtual void openEmailComposer(const QString &subject, const QString &body) = 0;
    /// Opens the item at localPath, inside a sync folder, with the system's handler.
    virtual void openLocalFile(const QString &localPath) = 0;
};

} // namespace Kiv
