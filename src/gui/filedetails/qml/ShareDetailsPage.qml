import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

Page {
    id: root

    property var shareModel: null
    property var share: null
    property string shareId: ""
    property int shareType: 0
    property string link: ""
    property string linkShareLabel: ""
    property string note: ""
    property bool noteEnabled: false
    property bool expireDateEnabled: false
    property bool expireDateEnforced: false
    property double expireDate: 0
    property double enforcedMaximumExpireDate: 0
    property bool passwordProtectEnabled: false
    property string password: ""
    property bool passwordEnforced: false
    property bool editingAllowed: false
    property int currentPermissionMode: 0
    property bool sharedItemIsFolder: false
    property bool sharedItemIsEncrypted: false
    property bool permissionChangeInProgress: false
    property bool hideDownload: false
    property bool hideDownloadInProgress: false
    property bool resharingAllowed: false
    property bool serverAllowsResharing: false
    property bool linkSharingPossible: false
    property StackView stackView

    readonly property bool isLinkShare: shareType === ShareModel.ShareTypeLink
    readonly property bool isEmailShare: shareType === ShareModel.ShareTypeEmail
    readonly property string unknownPassword: "●●●●●●●●●●"
    readonly property double tomorrowMsecs: {
        const now = new Date();
        return Date.UTC(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    }

    title: qsTr("Edit share")

    // Puts every field back to what the model holds; called when the model reports a change.
    function resetFields() {
        labelField.text = linkShareLabel;
        passwordField.text = password !== "" ? password : unknownPassword;
        passwordError.text = "";
        noteArea.text = note;
        noteCheck.checked = noteEnabled;
        expiryField.backend.dateMsecs = expireDate;
    }

    onLinkShareLabelChanged: resetFields()
    onPasswordChanged: resetFields()
    onNoteChanged: resetFields()
    onExpireDateChanged: resetFields()
    onPasswordProtectEnabledChanged: resetFields()
    Component.onCompleted: resetFields()

    Connections {
        target: root.shareModel
        function onPasswordSetError(shareId, code, message) {
            if (shareId !== root.shareId)
                return;
            root.resetFields();
            passwordError.text = message !== "" ? message : qsTr("An error occurred setting the share password.");
        }
        function onServerError(code, message) { root.resetFields(); }
    }

    header: RowLayout {
        Label {
            text: root.title
            font.bold: true
            Layout.fillWidth: true
            Layout.margins: 8
        }
        ToolButton {
            objectName: "closeShareDetails"
            text: "✕"
            onClicked: root.stackView.pop()
        }
    }

    ScrollView {
        anchors.fill: parent

        ColumnLayout {
            width: root.width

            TextField {
                id: labelField
                objectName: "shareLabelField"
                visible: root.isLinkShare
                placeholderText: qsTr("Share label")
                Accessible.name: placeholderText
                Layout.fillWidth: true
                onAccepted: if (text !== root.linkShareLabel) root.shareModel.setLinkShareLabelFromQml(root.share, text)
            }

            CheckBox {
                visible: !root.sharedItemIsFolder && !root.sharedItemIsEncrypted
                text: qsTr("Allow upload and editing")
                checked: root.editingAllowed
                enabled: !root.permissionChangeInProgress
                onClicked: root.shareModel.toggleShareAllowEditingFromQml(root.share, checked)
            }

            ColumnLayout {
                visible: root.sharedItemIsFolder && !root.sharedItemIsEncrypted
                enabled: !root.permissionChangeInProgress
                RadioButton {
                    text: qsTr("View only")
                    checked: root.currentPermissionMode === ShareModel.ModeViewOnly
                    onClicked: root.shareModel.changePermissionModeFromQml(root.share, ShareModel.ModeViewOnly)
                }
                RadioButton {
                    text: qsTr("Allow upload and editing")
                    checked: root.currentPermissionMode === ShareModel.ModeUploadAndEditing
                    onClicked: root.shareModel.changePermissionModeFromQml(root.share, ShareModel.ModeUploadAndEditing)
                }
                RadioButton {
                    text: qsTr("File drop (upload only)")
                    checked: root.currentPermissionMode === ShareModel.ModeFileDropOnly
                    onClicked: root.shareModel.changePermissionModeFromQml(root.share, ShareModel.ModeFileDropOnly)
                }
            }

            CheckBox {
                objectName: "allowResharingCheck"
                visible: root.serverAllowsResharing
                enabled: root.serverAllowsResharing && !root.permissionChangeInProgress
                text: qsTr("Allow resharing")
                checked: root.resharingAllowed
                onClicked: root.shareModel.toggleShareAllowResharingFromQml(root.share, checked)
            }

            CheckBox {
                visible: root.isLinkShare
                enabled: !root.hideDownloadInProgress
                text: qsTr("Hide download")
                checked: root.hideDownload
                onClicked: root.shareModel.toggleHideDownloadFromQml(root.share, checked)
            }

            CheckBox {
                id: passwordCheck
                visible: root.isLinkShare || root.isEmailShare
                enabled: !root.passwordEnforced
                text: qsTr("Password protection")
                checked: root.passwordProtectEnabled
                onClicked: root.shareModel.toggleSharePasswordProtectFromQml(root.share, checked)
            }
            TextField {
                id: passwordField
                visible: passwordCheck.visible && passwordCheck.checked
                echoMode: TextInput.PasswordEchoOnEdit
                Accessible.name: passwordCheck.text
                Layout.fillWidth: true
                onAccepted: {
                    if (text !== root.password && text !== root.unknownPassword)
                        root.shareModel.setSharePasswordFromQml(root.share, text);
                }
            }
            Label {
                id: passwordError
                visible: text !== ""
                color: "red"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            CheckBox {
                id: expiryCheck
                enabled: !root.expireDateEnforced
                text: qsTr("Set expiration date")
                checked: root.expireDateEnabled
                onClicked: root.shareModel.toggleShareExpirationDateFromQml(root.share, checked)
            }
            DateField {
                id: expiryField
                visible: expiryCheck.checked
                Accessible.name: expiryCheck.text
                minimumDateMsecs: root.tomorrowMsecs
                maximumDateMsecs: root.enforcedMaximumExpireDate
                Layout.fillWidth: true
                onDateAccepted: function(msecs) { root.shareModel.setShareExpireDateFromQml(root.share, msecs); }
            }

            CheckBox {
                id: noteCheck
                text: qsTr("Note to recipient")
                onClicked: {
                    if (!checked && root.note !== "")
                        root.shareModel.setShareNoteFromQml(root.share, "");
                }
            }
            TextArea {
                id: noteArea
                visible: noteCheck.checked
                placeholderText: qsTr("Enter a note for the recipient")
                Accessible.name: placeholderText
                Layout.fillWidth: true
                onEditingFinished: {
                    if (text !== "" && text !== root.note)
                        root.shareModel.setShareNoteFromQml(root.share, text);
                }
            }

            Button {
                text: qsTr("Unshare")
                onClicked: {
                    root.shareModel.deleteShareFromQml(root.share);
                    root.stackView.pop();
                }
            }
            Button {
                visible: root.isLinkShare && root.linkSharingPossible
                text: qsTr("Add another link")
                onClicked: {
                    root.shareModel.createNewLinkShare();
                    root.stackView.pop();
                }
            }
            Button {
                id: copyShareLink
                visible: root.isLinkShare
                property bool copied: false
                text: copied ? qsTr("Share link copied!") : qsTr("Copy share link")
                onClicked: {
                    clipboardHelper.text = root.link;
                    clipboardHelper.selectAll();
                    clipboardHelper.copy();
                    copied = true;
                    copiedTimer.restart();
                }
                Timer {
                    id: copiedTimer
                    interval: 2000
                    onTriggered: copyShareLink.copied = false
                }
                TextEdit {
                    id: clipboardHelper
                    visible: false
                }
            }
        }
    }
}
