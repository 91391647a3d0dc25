import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// One window for all sync conflicts of the tray: per conflict both versions with a mark each.
ApplicationWindow {
    id: root

    property var allConflicts: []

    // The window is done: hidden at once, deleted by WindowDisposal.
    function dispose() {
        root.hide()
        WindowDisposal.dispose(root)
    }

    title: qsTr("Solve sync conflicts")
    flags: Qt.Dialog
    width: 600
    height: 500
    minimumWidth: 400
    minimumHeight: 300

    onClosing: dispose()

    SyncConflictsModel {
        id: conflictsModel
        conflictActivities: root.allConflicts
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Label {
            objectName: "conflictCountLabel"
            Layout.fillWidth: true
            text: qsTr("%n files in conflict", "indicate the number of conflicts to resolve", conflictsList.count)
            font.bold: true
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Choose if you want to keep the local version, server version, or both. If you choose both, the local file will have a number added to its name.")
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true

            CheckBox {
                objectName: "allLocalVersions"
                Layout.fillWidth: true
                text: qsTr("All local versions")
                checked: conflictsModel.allConflictingSelected
                onToggled: conflictsModel.selectAllConflicting(checked)
            }

            CheckBox {
                objectName: "allServerVersions"
                Layout.fillWidth: true
                text: qsTr("All server versions")
                checked: conflictsModel.allExistingsSelected
                onToggled: conflictsModel.selectAllExisting(checked)
            }
        }

        ListView {
            id: conflictsList
            objectName: "conflictsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: conflictsModel
            delegate: ConflictDelegate {
                width: conflictsList.width
                height: 100
            }
            ScrollBar.vertical: ScrollBar {}
        }

        DialogButtonBox {
            Layout.fillWidth: true

            Button {
                objectName: "resolveButton"
                text: qsTr("Resolve conflicts")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }

            Button {
                objectName: "cancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }

            onAccepted: {
                conflictsModel.applySolution()
                root.dispose()
            }
            onRejected: root.dispose()
        }
    }
}
