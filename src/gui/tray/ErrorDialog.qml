import QtQuick
import QtQuick.Controls

// The tray window's error message box.
Dialog {
    objectName: "errorDialog"

    property alias text: errorLabel.text

    anchors.centerIn: parent
    width: parent.width - 40
    modal: true
    title: qsTr("Error")
    standardButtons: Dialog.Ok | Dialog.Cancel
    footer.Accessible.name: title

    Label {
        id: errorLabel
        width: parent.width
        wrapMode: Text.Wrap
    }
}
