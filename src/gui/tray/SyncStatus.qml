import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// The sync status row of the tray window, for the folders of the current account.
RowLayout {
    id: root

    property alias model: syncStatus
    property var activityModel: null

    readonly property var currentUser: UserModel.currentUser
    readonly property bool hasSyncConflicts: activityModel ? activityModel.hasSyncConflicts === true : false
    readonly property bool canSync: !syncStatus.syncing && currentUser !== null && currentUser.hasLocalFolder
                                    && currentUser.isConnected

    spacing: 8

    SyncStatusSummary {
        id: syncStatus
    }

    Image {
        objectName: "syncIcon"
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
        source: syncStatus.syncIcon
        sourceSize: Qt.size(32, 32)
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2

        Label {
            objectName: "syncStatusText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusString
            font.bold: true
            wrapMode: Text.Wrap
        }

        ProgressBar {
            objectName: "syncProgressBar"
            Layout.fillWidth: true
            visible: syncStatus.syncing && syncStatus.totalFiles > 0
            value: syncStatus.syncProgress
        }

        Label {
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            visible: text !== ""
            text: syncStatus.syncStatusDetailString
            wrapMode: Text.Wrap
            font.pixelSize: 11
        }
    }

    Button {
        objectName: "syncNowButton"
        text: qsTr("Sync now")
        visible: !root.hasSyncConflicts && root.canSync
        onClicked: {
            if (!syncStatus.syncing)
                root.currentUser.forceSyncNow()
        }
    }

    Button {
        objectName: "resolveConflictsButton"
        text: qsTr("Resolve conflicts")
        visible: root.hasSyncConflicts && root.canSync
        onClicked: Systray.createResolveConflictsDialog(root.activityModel.allConflicts)
    }

    Button {
        objectName: "logInButton"
        text: qsTr("Log in")
        visible: root.currentUser !== null && root.currentUser.isSignedOut
        onClicked: root.currentUser.logIn()
    }

    Button {
        objectName: "openBrowserButton"
        text: qsTr("Open browser")
        visible: root.currentUser !== null && root.currentUser.needsToSignTermsOfService
        onClicked: UserModel.openCurrentAccountServer()
    }
}
