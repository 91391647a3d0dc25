#pragma once

#include "account/account.h"

#include <QDialog>
#include <QString>
#include <QVariantMap>

#include <memory>

class QNetworkReply;

namespace Kiv {

namespace Ui {
class InvalidFilenameDialog;
}

class Folder;

/// Lets the user rename a file whose name one side refuses: on the server with a WebDAV MOVE when
/// the server has the file, else on the local disk. For a file on the server the user's rename
/// permission is checked first.
class InvalidFilenameDialog : public QDialog {
    Q_OBJECT

public:
    enum class FileOrigin {
        OnServer = 0,
        LocalOnly = 1,
    };
    Q_ENUM(FileOrigin)

    enum class RejectedBy {
        ThisSystem = 0,
        Server = 1,
    };
    Q_ENUM(RejectedBy)

    InvalidFilenameDialog(AccountPtr account, Folder *folder, QString filePath, FileOrigin fileOrigin,
        RejectedBy rejectedBy, QWidget *parent = nullptr);
    ~InvalidFilenameDialog() override;

    /// Starts the rename; the dialog closes only when a rename succeeded.
    void accept() override;

signals:
    void acceptedInvalidName(const QString &filePath);

private slots:
    void useInvalidName();

private:
    void requestRenamePermission();
    void applyRenamePermission(const QVariantMap &values, QNetworkReply *reply);
    void enableRenaming();
    bool showSpacesWarning(const QString &name);
    void checkNewFilename(const QString &text);
    /// Server path (relative to the WebDAV root) of a folder-relative path.
    QString serverPathOf(const QString &relativePath) const;
    void checkExistingFileOnServer(const QString &newFilename);
    void checkSourceOnServer(const QString &newFilename);
    void renameOnServer(const QString &newFilename);
    void renameLocally(const QString &newFilename);

    std::unique_ptr<Ui::InvalidFilenameDialog> _ui;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _relativeDirectory;
    QString _relativeFilePath;
    QString _newFilename;
    FileOrigin _fileOrigin;
};

} // namespace Kiv
