import QtQuick
import QtQuick.Controls

// Shown while the search field has focus and nothing is typed yet.
Column {
    id: root
    spacing: 8

    Image {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 32
        height: 32
        source: "image://svgimage-custom-color/magnifying-glass.svg/" + root.palette.windowText
        sourceSize: Qt.size(width, height)
    }

    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Start typing to search")
    }
}
