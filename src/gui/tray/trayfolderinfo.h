#pragma once

#include <QMetaType>
#include <QString>

namespace Kiv {

/// One entry of the tray header's folder menu: the account's local sync folder or a group folder.
struct TrayFolderInfo {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString parentPath MEMBER parentPath)
    Q_PROPERTY(QString fullPath MEMBER fullPath)
    Q_PROPERTY(bool isGroupFolder READ isGroupFolder CONSTANT)

public:
    enum FolderType {
        Folder = 0,
        GroupFolder = 1,
    };
    Q_ENUM(FolderType)

    bool isGroupFolder() const { return folderType == GroupFolder; }

    // Equal for change detection: same kind, same path.
    friend bool operator==(const TrayFolderInfo &a, const TrayFolderInfo &b)
    {
        return a.folderType == b.folderType && a.fullPath == b.fullPath;
    }
    friend bool operator!=(const TrayFolderInfo &a, const TrayFolderInfo &b) { return !(a == b); }

    QString name;
    QString parentPath;
    QString fullPath;
    FolderType folderType = Folder;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::TrayFolderInfo)
