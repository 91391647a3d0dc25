import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import com.corvane.desktopclient

// Shown while a file is prepared for local editing; the tray deletes it.
Window {
    id: root

    property string fileName: ""

    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 320
    height: contentLayout.implicitHeight + 40
    color: palette.window
    title: qsTr("Opening file for local editing")

    Component.onCompleted: {
        Systray.forceWindowInit(root)
        Systray.positionWindowAtScreenCenter(root)
        root.show()
        root.raise()
        root.requestActivate()
    }

    ColumnLayout {
        id: contentLayout
        anchors.centerIn: parent
        width: parent.width - 40
        spacing: 10

        Label {
            objectName: "fileNameLabel"
            Layout.fillWidth: true
            visible: text !== ""
            text: root.fileName
            font.bold: true
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignHCenter
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Opening file for local editing")
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        CVBusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
    }
}
