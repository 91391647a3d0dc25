import QtQuick

// Grey rows with a gradient sweeping across them while the first results load.
Item {
    id: root

    property int itemHeight: 48

    clip: true
    Accessible.role: Accessible.List
    Accessible.name: qsTr("Search result skeleton.")

    Column {
        spacing: 4

        Repeater {
            model: Math.max(1, Math.floor(root.height / (root.itemHeight + 4)))

            Item {
                width: root.width
                height: root.itemHeight

                Rectangle {
                    id: thumbnail
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32
                    height: 32
                    radius: 3
                    color: "#d0d0d0"
                }

                Column {
                    anchors.left: thumbnail.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6

                    Rectangle { width: root.width * 0.5; height: 10; radius: 3; color: "#d0d0d0" }
                    Rectangle { width: root.width * 0.3; height: 8; radius: 3; color: "#dedede" }
                }
            }
        }
    }

    Rectangle {
        id: sweep
        width: root.width / 3
        height: root.height
        opacity: 0.5
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 0.5; color: "white" }
            GradientStop { position: 1.0; color: "transparent" }
        }

        NumberAnimation on x {
            from: -sweep.width
            to: root.width
            duration: 1000
            loops: Animation.Infinite
            running: root.visible
        }
    }
}
