import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's menu of the current account's local and group folders.
Menu {
    id: foldersMenu
    objectName: "foldersMenu"

    required property var trayWindow

    // A screen reader meets the menu's own item, which takes no name from the menu.
    Binding { target: foldersMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("Open local or group folders") }

    Repeater {
        model: foldersMenu.trayWindow.currentUser ? foldersMenu.trayWindow.currentUser.groupFolders : []
        delegate: MenuItem {
            required property var modelData
            text: modelData.name + (modelData.parentPath !== "" ? "\n" + modelData.parentPath : "")
            ToolTip.visible: hovered
            ToolTip.text: modelData.isGroupFolder
                          ? qsTr("Open group folder \"%1\"").arg(modelData.fullPath)
                          : qsTr("Open local folder \"%1\"").arg(modelData.fullPath)
            onTriggered: modelData.isGroupFolder
                         ? UserModel.openCurrentAccountFolderFromTrayInfo(modelData.fullPath)
                         : UserModel.openCurrentAccountLocalFolder()
        }
    }
}
