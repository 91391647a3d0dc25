import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// The user-status drawer: the online state ("setStatus") or the status message ("statusMessage")
// of the user in row `userIndex`.
Page {
    id: root

    property int userIndex: -1
    property bool statusMessageMode: false
    property alias model: statusModel

    signal finished()

    UserStatusSelectorModel {
        id: statusModel
        userIndex: root.userIndex
        onFinished: root.finished()
    }

    component StatusButton: Button {
        required property int status
        property url statusIcon
        Layout.fillWidth: true
        checkable: true
        checked: statusModel.onlineStatus === status
        icon.source: statusIcon
        onClicked: {
            if (statusModel.onlineStatus === status)
                root.finished()
            else
                statusModel.onlineStatus = status
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        ColumnLayout {
            objectName: "setStatusView"
            visible: !root.statusMessageMode
            Layout.fillWidth: true

            Label {
                text: qsTr("Online status")
                font.bold: true
            }
            StatusButton {
                objectName: "onlineButton"
                text: qsTr("Online")
                status: UserStatus.Online
                statusIcon: statusModel.onlineIcon
            }
            StatusButton {
                text: qsTr("Away")
                status: UserStatus.Away
                statusIcon: statusModel.awayIcon
            }
            StatusButton {
                objectName: "busyButton"
                text: qsTr("Busy")
                visible: statusModel.busyStatusSupported
                status: UserStatus.Busy
                statusIcon: statusModel.busyIcon
            }
            StatusButton {
                text: qsTr("Do not disturb") + " — " + qsTr("Mute all notifications")
                status: UserStatus.DoNotDisturb
                statusIcon: statusModel.dndIcon
            }
            StatusButton {
                text: qsTr("Invisible") + " — " + qsTr("Appear offline")
                status: UserStatus.Invisible
                statusIcon: statusModel.invisibleIcon
            }
            Button {
                Layout.fillWidth: true
                text: qsTr("Status message")
                onClicked: root.statusMessageMode = true
            }
        }

        ColumnLayout {
            objectName: "statusMessageView"
            visible: root.statusMessageMode
            Layout.fillWidth: true
            Layout.fillHeight: true

            RowLayout {
                Layout.fillWidth: true

                Button {
                    id: emojiButton
                    objectName: "emojiButton"
                    text: statusModel.userStatusEmoji !== "" ? statusModel.userStatusEmoji : "😀"
                    onClicked: emojiPopup.open()
                }
                TextField {
                    objectName: "statusMessageField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("What is your status?")
                    Accessible.name: placeholderText
                    text: statusModel.userStatusMessage
                    onEditingFinished: statusModel.userStatusMessage = text
                }
            }

            Popup {
                id: emojiPopup
                width: root.width - 24
                height: 200
                EmojiPicker {
                    anchors.fill: parent
                    onChosen: (emoji) => {
                        statusModel.userStatusEmoji = emoji
                        emojiPopup.close()
                    }
                }
            }

            ListView {
                objectName: "predefinedStatuses"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: statusModel.predefinedStatuses
                delegate: ItemDelegate {
                    required property var modelData
                    width: ListView.view.width
                    text: modelData.icon + " " + modelData.message + " - " + statusModel.clearAtReadable(modelData)
                    onClicked: statusModel.setPredefinedStatus(modelData)
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: qsTr("Clear status message after")
                }
                ComboBox {
                    objectName: "clearAtCombo"
                    Accessible.name: qsTr("Clear status message after")
                    Layout.fillWidth: true
                    model: statusModel.clearStageTypes
                    textRole: "display"
                    valueRole: "clearStageType"
                    displayText: statusModel.clearAtDisplayString
                    onActivated: statusModel.setClearAt(currentValue)
                }
            }

            Label {
                objectName: "errorLabel"
                Layout.fillWidth: true
                visible: statusModel.errorMessage !== ""
                text: qsTr("Error: ") + statusModel.errorMessage
                color: "red"
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                Button {
                    text: qsTr("Cancel")
                    onClicked: root.finished()
                }
                Item { Layout.fillWidth: true }
                Button {
                    text: qsTr("Clear")
                    onClicked: statusModel.clearUserStatus()
                }
                Button {
                    objectName: "applyButton"
                    text: qsTr("Apply")
                    highlighted: true
                    onClicked: statusModel.setUserStatus()
                }
            }
        }
    }
}
