import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray's search field: a search icon that turns into a busy indicator while searching, and a
// clear button while there is text.
TextField {
    id: root

    signal clearText()

    property bool isSearchInProgress: false
    readonly property color iconColor: root.placeholderTextColor

    placeholderText: qsTr("Search files, messages, events …")
    Accessible.role: Accessible.EditableText
    Accessible.name: placeholderText
    leftPadding: searchIcon.width + 12
    rightPadding: clearButton.width + 12

    Image {
        id: searchIcon
        anchors.left: parent.left
        anchors.leftMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        visible: !root.isSearchInProgress
        source: "image://svgimage-custom-color/search.svg/" + root.iconColor
        sourceSize: Qt.size(width, height)
    }

    CVBusyIndicator {
        objectName: "searchBusyIndicator"
        anchors.centerIn: searchIcon
        implicitWidth: 16
        implicitHeight: 16
        running: root.isSearchInProgress
    }

    Image {
        id: clearButton
        objectName: "clearButton"
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        visible: root.text.length > 0
        // Drawn when first needed, not with the empty field.
        source: visible ? "image://svgimage-custom-color/clear.svg/" + root.iconColor : ""
        sourceSize: Qt.size(width, height)
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Clear search")
        Accessible.onPressAction: root.clearText()

        MouseArea {
            anchors.fill: parent
            onClicked: root.clearText()
        }
    }
}
