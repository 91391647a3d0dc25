import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import com.corvane.desktopclient

// The window of an incoming chat call: the caller, the subject, answer and decline. It closes
// itself when the call is taken elsewhere or ends, and the tray destroys it.
Window {
    id: root

    property var accountState: null
    property var confabNotificationData: ({})
    property string subject: ""
    property var links: []
    property url link: ""

    readonly property bool darkMode: palette.window.hslLightness < 0.5
    readonly property string conversationToken: confabNotificationData && confabNotificationData.conversationToken
                                                ? confabNotificationData.conversationToken : ""
    readonly property string userAvatar: confabNotificationData && confabNotificationData.userAvatar
                                         ? confabNotificationData.userAvatar : ""

    function closeNotification() {
        callStateChecker.checking = false
        root.close()
        Systray.destroyDialog(root)
    }

    objectName: "callNotificationDialog"
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 240
    height: contentLayout.implicitHeight + 20
    color: palette.window
    title: qsTr("Incoming call")

    onClosing: Systray.destroyDialog(root)

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        Systray.positionNotificationWindow(root)
        root.show()
        root.raise()
        root.requestActivate()
        callStateChecker.checking = true
    }

    CallStateChecker {
        id: callStateChecker
        token: root.conversationToken
        accountState: root.accountState
        onStopNotifying: root.closeNotification()
    }

    ColumnLayout {
        id: contentLayout
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 10
        spacing: 10

        Image {
            objectName: "callerAvatar"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            source: root.userAvatar !== "" ? root.userAvatar
                                          : "image://svgimage-custom-color/wizard-confab.svg/"
                                            + (root.darkMode ? palette.windowText : "#0082c9")
            sourceSize: Qt.size(64, 64)
            Accessible.name: qsTr("Confab notification caller avatar")
        }

        Label {
            objectName: "subjectLabel"
            Layout.fillWidth: true
            text: root.subject
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Repeater {
                model: root.links
                delegate: Button {
                    required property var modelData
                    objectName: "answerButton"
                    Layout.fillWidth: true
                    visible: modelData.verb === "WEB"
                    text: modelData.label
                    icon.source: "image://svgimage-custom-color/wizard-confab.svg/" + palette.brightText
                    Accessible.name: qsTr("Answer Confab call notification")
                    onClicked: {
                        Qt.openUrlExternally(modelData.link)
                        root.closeNotification()
                    }
                }
            }

            Button {
                objectName: "declineButton"
                Layout.fillWidth: true
                text: qsTr("Decline")
                Accessible.name: qsTr("Decline Confab call notification")
                onClicked: root.closeNotification()
            }
        }
    }
}
