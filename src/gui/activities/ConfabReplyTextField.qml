import QtQuick
import QtQuick.Controls

// The reply field of a chat entry: Enter or the send button sends a non-empty reply.
TextField {
    id: root

    property color accentColor: palette.highlight

    signal sendReply(string reply)

    function sendReplyIfNotEmpty() {
        if (root.text !== "")
            root.sendReply(root.text)
    }

    placeholderText: qsTr("Reply to …")
    Accessible.name: placeholderText
    rightPadding: sendButton.width + 8
    onAccepted: sendReplyIfNotEmpty()

    Button {
        id: sendButton
        objectName: "sendReplyButton"
        anchors.right: parent.right
        anchors.rightMargin: 2
        anchors.verticalCenter: parent.verticalCenter
        width: height
        height: parent.height - 4
        flat: true
        enabled: root.text !== ""
        text: "➤"
        palette.buttonText: hovered || !enabled ? root.palette.dark : root.accentColor
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Send reply to chat message")
        onClicked: root.sendReplyIfNotEmpty()
    }
}
