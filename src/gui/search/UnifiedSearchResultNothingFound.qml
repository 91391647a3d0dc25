import QtQuick
import QtQuick.Controls

// Shown when a settled search found nothing.
Column {
    id: root

    property string text: ""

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
        text: qsTr("No results for")
    }

    Label {
        objectName: "searchTermLabel"
        width: root.width
        horizontalAlignment: Text.AlignHCenter
        text: root.text
        font.bold: true
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
