import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// One conflict: the file name, then the local and the server version beside each other.
Item {
    id: root

    required property int index
    required property string existingFileName
    required property string existingSize
    required property string conflictSize
    required property string existingDate
    required property string conflictDate
    required property bool existingSelected
    required property bool conflictSelected
    required property url existingPreviewUrl
    required property url conflictPreviewUrl
    required property var model

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        Label {
            Layout.fillWidth: true
            text: root.existingFileName
            font.bold: true
            elide: Text.ElideMiddle
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ConflictItemFileInfo {
                objectName: "localVersion"
                Layout.fillWidth: true
                versionLabel: qsTr("Local version")
                selected: root.conflictSelected
                previewUrl: root.conflictPreviewUrl
                dateTime: root.conflictDate
                fileSize: root.conflictSize
                onToggled: (checked) => root.model.conflictSelected = checked
            }

            ConflictItemFileInfo {
                objectName: "serverVersion"
                Layout.fillWidth: true
                versionLabel: qsTr("Server version")
                selected: root.existingSelected
                previewUrl: root.existingPreviewUrl
                dateTime: root.existingDate
                fileSize: root.existingSize
                onToggled: (checked) => root.model.existingSelected = checked
            }
        }
    }
}
