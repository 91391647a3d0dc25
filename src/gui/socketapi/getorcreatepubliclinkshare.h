#pragma once

#include "sharing/sharemanager.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Kiv {

class FolderMan;
class LinkShare;
class SocketApiUiDelegate;

/// Finds the link share of an item that the context menu made earlier (named "Context menu share",
/// translated) or creates one, and reports its URL. Emits exactly one of done or error per run, then
/// deletes itself. Asks for a password and tells of server errors through ui (not owned; null: nobody is
/// asked, and a link that needs a password fails). `folderMan` as for ShareManager.
class GetOrCreatePublicLinkShare : public QObject {
    Q_OBJECT
public:
    GetOrCreatePublicLinkShare(const AccountPtr &account, FolderMan *folderMan, const QString &serverPath,
        bool secureFileDrop, SocketApiUiDelegate *ui, QObject *parent);

    void run();

signals:
    void done(const QString &link);
    void error(const QString &message);

private slots:
    void sharesFetched(const QList<Kiv::SharePtr> &shares);
    void linkShareCreated(const QSharedPointer<Kiv::LinkShare> &share);
    void passwordRequired();
    void linkShareRequiresPassword(const QString &message);
    void serverError(int code, const QString &message);

private:
    static QString contextMenuShareName();

    AccountPtr _account;
    SocketApiUiDelegate *_ui;
    ShareManager _manager;
    QString _serverPath;
    bool _secureFileDrop;
};

} // namespace Kiv
