import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import com.corvane.desktopclient

// Shown while the certificates of a hardware token are searched for; the tray deletes it.
Window {
    id: root

    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 320
    height: contentLayout.implicitHeight + 40
    color: palette.window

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
            Layout.fillWidth: true
            text: qsTr("Discovering the certificates stored on your USB token")
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        CVBusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
    }
}
