import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import QtMultimedia
import Qt5Compat.GraphicalEffects
import com.corvane.desktopclient

// The window of an incoming chat call: the caller, the subject, answer and decline, with a ringtone.
// It closes itself when the call is taken elsewhere or ends, and asks the tray to destroy it.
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
    readonly property bool hasAvatar: userAvatar !== "" && avatarSource.status === Image.Ready

    // A link's verb is a byte array, which QML sees as an ArrayBuffer; its toString() gives the text.
    function verbText(verb) {
        return verb ? verb.toString() : ""
    }

    function stopNotifying() {
        callStateChecker.checking = false
        ringtone.stop()
    }

    function closeNotification() {
        stopNotifying()
        root.close()
        // A window that was never shown gets no close event.
        Systray.destroyDialog(root)
    }

    objectName: "callNotificationDialog"
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 240
    height: contentLayout.implicitHeight + 2 * contentLayout.anchors.margins
    color: palette.window
    title: qsTr("Incoming call")

    onClosing: {
        stopNotifying()
        Systray.destroyDialog(root)
    }

    // The call of a removed account is no longer for this user.
    Connections {
        target: Systray
        function onAccountRemoved(accountState) {
            if (accountState === root.accountState)
                root.closeNotification()
        }
    }

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        Systray.positionNotificationWindow(root)
        root.show()
        root.raise()
        root.requestActivate()
        ringtone.play()
        callStateChecker.checking = true
    }

    SoundEffect {
        id: ringtone
        objectName: "ringtone"
        source: "qrc:///client/theme/call-notification.wav"
        loops: 9
    }

    CallStateChecker {
        id: callStateChecker
        objectName: "callStateChecker"
        token: root.conversationToken
        accountState: root.accountState
        onStopNotifying: root.closeNotification()
    }

    // The caller's avatar: blurred behind everything, and in a circle above the subject.
    Image {
        id: avatarSource
        width: 64
        height: 64
        source: root.userAvatar
        sourceSize: Qt.size(128, 128)
        fillMode: Image.PreserveAspectCrop
        visible: false
    }
    FastBlur {
        anchors.fill: parent
        source: avatarSource
        radius: 48
        visible: root.hasAvatar
    }
    Rectangle {
        anchors.fill: parent
        color: palette.window
        opacity: root.hasAvatar ? 0.6 : 1
    }
    Rectangle {
        id: avatarMask
        width: 64
        height: 64
        radius: 32
        visible: false
    }

    ColumnLayout {
        id: contentLayout
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 10
        spacing: 10

        Item {
            objectName: "callerAvatar"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Confab notification caller avatar")

            // The caller's avatar in a circle; a chat icon without one.
            OpacityMask {
                anchors.fill: parent
                visible: root.hasAvatar
                source: avatarSource
                maskSource: avatarMask
            }
            Image {
                anchors.fill: parent
                visible: !root.hasAvatar
                source: "image://svgimage-custom-color/wizard-confab.svg/"
                        + (root.darkMode ? palette.windowText : "#0082c9")
                sourceSize: Qt.size(64, 64)
            }
        }

        Label {
            objectName: "subjectLabel"
            Layout.fillWidth: true
            text: root.subject
            textFormat: Text.PlainText
            font.bold: true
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
                    visible: root.verbText(modelData.verb) === "WEB"
                    text: modelData.label
                    icon.source: "image://svgimage-custom-color/wizard-confab.svg/" + palette.buttonText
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
