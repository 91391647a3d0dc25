import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's account menu: the accounts, then adding one, pausing, the settings and exit.
Menu {
    id: accountMenu
    objectName: "accountMenu"

    required property var trayWindow
    property string pauseText: qsTr("Pause sync for all")
    // The account lines are built when the menu opens, again after each showing of the window: with
    // many accounts they are much of what the window holds, and most showings never open the menu.
    property bool linesStale: true

    // A screen reader meets the menu's own item, which takes no name from the menu.
    Binding { target: accountMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("Current account") }

    onAboutToShow: {
        if (!linesStale)
            return
        linesStale = false
        accountLines.model = null
        accountLines.model = UserModel
    }

    y: trayWindow.headerHeight
    x: trayWindow.borderWidth
    width: Math.min(implicitWidth, trayWindow.width - 2 * trayWindow.borderWidth)
    height: Math.min(implicitHeight, trayWindow.height - trayWindow.headerHeight - 2 * trayWindow.borderWidth)

    // A Repeater's items would be appended after the fixed entries when the model is reset:
    // the account lines are inserted at the top of the menu instead.
    Instantiator {
        id: accountLines
        model: null
        delegate: UserLine {
            required property int index
            required property var model
            width: accountMenu.width
            entry: model
            row: index
            onShowUserStatusSelector: (row, statusMessageMode) => accountMenu.trayWindow.openUserStatus(row, statusMessageMode)
        }
        onObjectAdded: (index, object) => accountMenu.insertItem(index, object)
        onObjectRemoved: (index, object) => accountMenu.removeItem(object)
    }

    MenuItem {
        objectName: "addAccountEntry"
        text: qsTr("Add account")
        visible: Systray.enableAddAccount
        height: visible ? implicitHeight : 0
        onTriggered: UserModel.addAccount()
    }

    MenuSeparator {
        objectName: "accountMenuSeparator"
    }

    MenuItem {
        objectName: "pauseEntry"
        text: accountMenu.pauseText
        visible: Systray.anySyncFolders
        enabled: Systray.anySyncFolders
        height: visible ? implicitHeight : 0
        onTriggered: Systray.syncIsPaused = !Systray.syncIsPaused
    }
    MenuItem {
        objectName: "settingsEntry"
        text: qsTr("Settings")
        onTriggered: Systray.openSettings()
    }
    MenuItem {
        objectName: "exitEntry"
        text: qsTr("Exit")
        onTriggered: Systray.shutdown()
    }
}
