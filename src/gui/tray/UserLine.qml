import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// One account in the tray header's account menu; `entry` holds the user model's roles of the row.
MenuItem {
    id: root

    property var entry: ({})
    property int row: -1
    readonly property bool darkMode: palette.window.hslLightness < 0.5
    readonly property bool showStatus: !!entry.isConnected && !!entry.serverHasUserStatus

    signal showUserStatusSelector(int row, bool statusMessageMode)

    height: 56
    Accessible.name: entry.name || ""
    Accessible.description: entry.server || ""
    onClicked: UserModel.currentUserId = root.row

    contentItem: RowLayout {
        spacing: 8

        Image {
            objectName: "userLineAvatar"
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            source: root.entry.avatar ? root.entry.avatar
                                      : (root.darkMode ? "image://avatars/fallbackWhite" : "image://avatars/fallbackBlack")
            sourceSize: Qt.size(36, 36)

            Image {
                width: 14
                height: 14
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                visible: root.showStatus && !!root.entry.statusIcon
                source: visible ? root.entry.statusIcon : ""
                sourceSize: Qt.size(14, 14)
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            Label {
                objectName: "userLineName"
                Layout.fillWidth: true
                text: root.entry.name || ""
                elide: Text.ElideRight
                font.bold: !!root.entry.isCurrentUser
            }
            Label {
                Layout.fillWidth: true
                visible: root.showStatus && (!!root.entry.statusEmoji || !!root.entry.statusMessage)
                text: (root.entry.statusEmoji || "") + " " + (root.entry.statusMessage || "")
                elide: Text.ElideRight
                font.pixelSize: 11
            }
            Label {
                objectName: "userLineServer"
                Layout.fillWidth: true
                text: (root.entry.isSignedOut ? qsTr("Signed out") + " · " : "") + (root.entry.server || "")
                elide: Text.ElideRight
                font.pixelSize: 11
                color: palette.placeholderText
            }
        }

        ToolButton {
            objectName: "userMoreButton"
            icon.source: "qrc:/client/theme/more.svg"
            Accessible.name: qsTr("Account actions")
            // Made on the first click: with many accounts, a menu each is much of what the window holds.
            property Menu moreMenu: null
            onClicked: {
                if (!moreMenu)
                    moreMenu = moreMenuComponent.createObject(this)
                moreMenu.popup()
            }

            Component {
                id: moreMenuComponent
                Menu {
                    id: userMoreMenu
                    objectName: "userMoreMenu"
                    // A screen reader meets the menu's own item, which takes no name from the menu.
                    Binding { target: userMoreMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("Account actions") }

                    MenuItem {
                        text: qsTr("Set status")
                        enabled: root.showStatus
                        onClicked: root.showUserStatusSelector(root.row, false)
                    }
                    MenuItem {
                        text: qsTr("Status message")
                        enabled: root.showStatus
                        onClicked: root.showUserStatusSelector(root.row, true)
                    }
                    MenuItem {
                        text: root.entry.isConnected ? qsTr("Log out") : qsTr("Log in")
                        enabled: !!root.entry.canLogout
                        onClicked: root.entry.isConnected ? UserModel.logout(root.row) : UserModel.login(root.row)
                    }
                    MenuItem {
                        text: root.entry.removeAccountText || ""
                        onClicked: UserModel.removeAccount(root.row)
                    }
                }
            }
        }
    }
}
