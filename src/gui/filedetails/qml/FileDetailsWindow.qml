import QtQuick
import QtQuick.Window
import com.corvane.desktopclient

Window {
    id: root

    property var accountState: null
    property string localPath: ""
    property string windowTitleSuffix: Qt.application.displayName

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300
    title: qsTr("File details of %1 · %2").arg(view.fileName).arg(windowTitleSuffix)

    function showPage(page) {
        view.showPage(page)
    }

    // The tray controller asks for a page of the window of a file (a SHARE or ACTIVITY command).
    Connections {
        target: Systray
        function onShowFileDetailsPage(fileLocalPath, page) {
            if (fileLocalPath === root.localPath)
                root.showPage(page)
        }
        function onAccountRemoved(accountState) {
            if (accountState === root.accountState)
                root.close()
        }
    }

    FileDetailsView {
        id: view
        objectName: "fileDetailsView"
        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
        showCloseButton: true
        onCloseButtonClicked: root.close()
        // Escape reaches the window only when no control inside uses it (an open list of sharees).
        focus: true
        Keys.onEscapePressed: root.close()
    }
}
