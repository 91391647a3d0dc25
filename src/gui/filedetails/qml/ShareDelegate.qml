import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

ItemDelegate {
    id: root

    property var shareModel: null
    property bool linkSharingPossible: false
    property bool serverAllowsResharing: false
    property StackView stackView

    // Share types of the model's ShareType enumeration.
    readonly property bool isPlaceholderLink: model.shareType === ShareModel.ShareTypePlaceholderLink
                                              || model.shareType === ShareModel.ShareTypeSecureFileDropPlaceholderLink
    readonly property bool isLink: model.shareType === ShareModel.ShareTypeLink
                                   || model.shareType === ShareModel.ShareTypeInternalLink

    signal createNewLinkShare()

    text: model.display

    contentItem: RowLayout {
        Item {
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32

            // The recipient's avatar where the server has one, else the icon of the share type.
            Image {
                id: avatar
                anchors.fill: parent
                sourceSize.width: 32
                sourceSize.height: 32
                source: model.avatarUrl
                // Without an avatar on the server the provider answers with an empty picture.
                visible: status === Image.Ready && implicitWidth > 0
            }
            Image {
                anchors.fill: parent
                sourceSize.width: 32
                sourceSize.height: 32
                source: model.iconUrl !== "" ? model.iconUrl + "/" + root.palette.windowText : ""
                visible: !avatar.visible
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            Label {
                text: root.text
                elide: Text.ElideRight
                Layout.fillWidth: true
            }

            // For the two users to compare over another channel.
            Label {
                objectName: "certificateFingerprintLabel"
                text: model.certificateFingerprint ? qsTr("Certificate fingerprint: %1").arg(model.certificateFingerprint) : ""
                visible: text !== ""
                wrapMode: Text.WrapAnywhere
                font.pointSize: root.font.pointSize * 0.85
                Layout.fillWidth: true
            }
        }

        Button {
            objectName: "createLinkButton"
            visible: root.isPlaceholderLink && root.linkSharingPossible
            text: qsTr("Create link")
            onClicked: root.createNewLinkShare()
        }

        Button {
            id: copyButton
            objectName: "copyLinkButton"
            visible: root.isLink
            property bool copied: false
            text: copied ? qsTr("Copied!") : qsTr("Copy link")
            onClicked: {
                clipboardHelper.text = model.link;
                clipboardHelper.selectAll();
                clipboardHelper.copy();
                copied = true;
                copiedTimer.restart();
            }
            Timer {
                id: copiedTimer
                interval: 2000
                onTriggered: copyButton.copied = false
            }
            TextEdit {
                id: clipboardHelper
                visible: false
            }
        }

        Button {
            objectName: "editShareButton"
            visible: !root.isPlaceholderLink && !root.isLink
            text: qsTr("Edit")
            onClicked: root.stackView.push(detailsComponent)
        }
    }

    Component {
        id: detailsComponent
        ShareDetailsPage {
            shareModel: root.shareModel
            share: model.share
            shareId: model.shareId
            shareType: model.shareType
            link: model.link !== undefined ? model.link : ""
            linkShareLabel: model.linkShareLabel !== undefined ? model.linkShareLabel : ""
            note: model.note !== undefined ? model.note : ""
            noteEnabled: model.noteEnabled
            expireDateEnabled: model.expireDateEnabled
            expireDateEnforced: model.expireDateEnforced
            expireDate: model.expireDate !== undefined ? model.expireDate : 0
            enforcedMaximumExpireDate: model.enforcedMaximumExpireDate
            passwordProtectEnabled: model.passwordProtectEnabled
            password: model.password !== undefined ? model.password : ""
            passwordEnforced: model.passwordEnforced
            editingAllowed: model.editingAllowed
            currentPermissionMode: model.currentPermissionMode
            sharedItemIsFolder: model.sharedItemIsFolder
            sharedItemIsEncrypted: model.sharedItemIsEncrypted
            permissionChangeInProgress: model.isSharePermissionChangeInProgress
            hideDownload: model.hideDownload
            hideDownloadInProgress: model.isHideDownloadInProgress
            resharingAllowed: model.resharingAllowed
            serverAllowsResharing: root.serverAllowsResharing
            linkSharingPossible: root.linkSharingPossible
            stackView: root.stackView
        }
    }
}
