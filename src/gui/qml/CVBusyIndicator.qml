import QtQuick
import QtQuick.Controls

// Busy indicator of the program's windows: sized to the text around it, hidden while idle.
BusyIndicator {
    id: root

    implicitWidth: 32
    implicitHeight: 32
    visible: running
}
