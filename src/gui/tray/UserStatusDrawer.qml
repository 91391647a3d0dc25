import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's drawer for an account's user status and status message.
Drawer {
    id: userStatusDrawer
    objectName: "userStatusDrawer"

    required property var trayWindow
    property int userIndex: -1
    property bool statusMessageMode: false

    width: trayWindow.width
    height: trayWindow.height - trayWindow.headerHeight
    edge: Qt.BottomEdge
    modal: true

    Loader {
        anchors.fill: parent
        active: userStatusDrawer.visible
        sourceComponent: UserStatusPage {
            userIndex: userStatusDrawer.userIndex
            statusMessageMode: userStatusDrawer.statusMessageMode
            onFinished: userStatusDrawer.close()
        }
    }
}
