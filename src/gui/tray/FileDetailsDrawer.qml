import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's drawer with a file's details: its activity and its shares.
Drawer {
    id: fileDetailsDrawer
    objectName: "fileDetailsDrawer"

    required property var trayWindow
    property var accountState: null
    property string localPath: ""
    property int page: 0

    width: trayWindow.width - trayWindow.headerHeight
    height: trayWindow.height
    edge: Qt.RightEdge
    modal: true

    // The file of a removed account is no longer there to show.
    Connections {
        target: Systray
        function onAccountRemoved(accountState) {
            if (accountState === fileDetailsDrawer.accountState)
                fileDetailsDrawer.close()
        }
    }

    // A screen reader meets the drawer as a dialog; it takes its name on its item, as a popup is no item.
    Binding {
        target: fileDetailsDrawer.contentItem.parent
        property: "Accessible.name"
        value: qsTr("File details of %1").arg(fileDetailsDrawer.localPath.replace(/\/+$/, "").split("/").pop())
    }

    Loader {
        anchors.fill: parent
        active: fileDetailsDrawer.visible && fileDetailsDrawer.localPath !== ""
        sourceComponent: FileDetailsView {
            accountState: fileDetailsDrawer.accountState
            localPath: fileDetailsDrawer.localPath
            showCloseButton: true
            onCloseButtonClicked: fileDetailsDrawer.close()
            Component.onCompleted: showPage(fileDetailsDrawer.page)
        }
    }
}
