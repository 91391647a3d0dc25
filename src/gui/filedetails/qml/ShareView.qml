import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

ColumnLayout {
    id: root

    property var accountState: null
    property string localPath: ""
    property var fileDetails: null
    property StackView stackView
    property bool waitingForSharesToChange: true
    property var passwordSharee: null

    readonly property bool sharingPossible: shareModel.canShare && shareModel.sharingEnabled
    readonly property bool userGroupSharingPossible: sharingPossible && shareModel.userGroupSharingEnabled
    readonly property bool linkSharingPossible: sharingPossible && shareModel.publicLinkSharesEnabled
    readonly property bool loading: sharingPossible && (shareModel.fetchOngoing
                                                        || !shareModel.hasInitialShareFetchCompleted
                                                        || waitingForSharesToChange)

    function showError(message) {
        errorBox.text = errorBox.text === "" ? message : errorBox.text + "\n\n" + message;
    }

    ShareModel {
        id: shareModel
        objectName: "shareModel"
        accountState: root.accountState
        localPath: root.localPath

        onSharesChanged: root.waitingForSharesToChange = false
        onServerError: function(code, message) {
            root.waitingForSharesToChange = false;
            root.showError(message);
        }
        onPasswordSetError: root.waitingForSharesToChange = false
        onRequestPasswordForLinkShare: passwordDialog.open()
        onRequestPasswordForEmailSharee: function(sharee) {
            root.passwordSharee = sharee;
            passwordDialog.open();
        }
    }

    Label {
        id: errorBox
        objectName: "errorBox"
        visible: text !== ""
        wrapMode: Text.Wrap
        color: "red"
        Layout.fillWidth: true
        TapHandler { onTapped: errorBox.text = "" }
    }

    RowLayout {
        visible: shareModel.displayShareOwner
        Layout.fillWidth: true
        Image {
            source: shareModel.shareOwnerAvatar
            sourceSize.width: 32
            sourceSize.height: 32
        }
        ColumnLayout {
            Label { text: qsTr("Shared with you by %1").arg(shareModel.shareOwnerDisplayName) }
            Label {
                visible: shareModel.sharedWithMeExpires
                text: qsTr("Expires in %1").arg(shareModel.sharedWithMeRemainingTimeString)
            }
        }
    }

    ShareeSearchField {
        objectName: "shareeSearchField"
        visible: root.userGroupSharingPossible
        enabled: !root.loading && !shareModel.isShareDisabledEncryptedFolder && !shareeSearchBusy
        accountState: root.accountState
        shareItemIsFolder: root.fileDetails ? root.fileDetails.isFolder : false
        shareeBlocklist: shareModel.sharees
        Layout.fillWidth: true
        onShareeSelected: function(sharee) {
            root.waitingForSharesToChange = true;
            shareModel.createNewUserGroupShareFromQml(sharee);
        }
        onSearchFailed: (message) => root.showError(message)
    }

    ListView {
        id: shareList
        objectName: "shareList"
        visible: root.sharingPossible
        enabled: !root.loading
        clip: true
        Layout.fillWidth: true
        Layout.fillHeight: true
        model: SortedShareModel { sourceModel: shareModel }
        delegate: ShareDelegate {
            objectName: "shareDelegate"
            width: shareList.width
            shareModel: shareModel
            linkSharingPossible: root.linkSharingPossible
            serverAllowsResharing: shareModel.serverAllowsResharing
            stackView: root.stackView
            onCreateNewLinkShare: {
                root.waitingForSharesToChange = true;
                shareModel.createNewLinkShare();
            }
        }

        CVBusyIndicator {
            anchors.centerIn: parent
            running: root.loading
            visible: running
        }
    }

    ColumnLayout {
        objectName: "sharingDisabled"
        visible: !root.sharingPossible
        Layout.fillWidth: true
        Label { text: qsTr("Sharing is disabled") }
        Label {
            text: !shareModel.canShare ? qsTr("This item cannot be shared.") : qsTr("Sharing is disabled.")
        }
    }

    Dialog {
        id: passwordDialog
        objectName: "passwordDialog"
        title: qsTr("Password required for new share")
        modal: true
        closePolicy: Popup.NoAutoClose
        standardButtons: Dialog.Ok | Dialog.Cancel
        footer.Accessible.name: title
        anchors.centerIn: parent

        onAboutToShow: passwordField.text = shareModel.generatePassword()
        onAccepted: {
            if (root.passwordSharee)
                shareModel.createNewUserGroupShareWithPasswordFromQml(root.passwordSharee, passwordField.text);
            else
                shareModel.createNewLinkShareWithPassword(passwordField.text);
            root.passwordSharee = null;
            root.waitingForSharesToChange = true;
        }
        onRejected: {
            root.passwordSharee = null;
            root.waitingForSharesToChange = false;
        }

        TextField {
            id: passwordField
            placeholderText: qsTr("Share password")
            Accessible.name: placeholderText
            echoMode: TextInput.PasswordEchoOnEdit
        }
    }
}
