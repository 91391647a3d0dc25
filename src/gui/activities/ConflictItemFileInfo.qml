import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One version of a conflicting file: a mark, its preview, and the version, date and size.
RowLayout {
    id: root

    property string versionLabel
    property bool selected: false
    property url previewUrl
    property string dateTime
    property string fileSize

    signal toggled(bool checked)

    spacing: 6

    CheckBox {
        objectName: "selectionBox"
        checked: root.selected
        onToggled: root.toggled(checked)
        Accessible.name: root.versionLabel
    }

    Image {
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        source: root.previewUrl
        sourceSize: Qt.size(48, 48)
        asynchronous: true
        fillMode: Image.PreserveAspectFit
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 0

        Label { Layout.fillWidth: true; text: root.versionLabel; font.bold: true; elide: Text.ElideRight }
        Label { Layout.fillWidth: true; text: root.dateTime; elide: Text.ElideRight }
        Label { Layout.fillWidth: true; text: root.fileSize; elide: Text.ElideRight }
    }
}
