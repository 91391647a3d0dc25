import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's menu of the current account's server apps.
Menu {
    id: appsMenu
    objectName: "appsMenu"

    // A screen reader meets the menu's own item, which takes no name from the menu.
    Binding { target: appsMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("More apps") }

    Repeater {
        model: UserAppsModel
        delegate: MenuItem {
            required property string appName
            required property url appUrl
            required property string appIconUrl
            text: appName
            icon.source: appIconUrl
            Accessible.name: qsTr("Open %1 in browser").arg(appName)
            onTriggered: UserAppsModel.openAppUrl(appUrl)
        }
    }
}
