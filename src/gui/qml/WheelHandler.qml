import QtQuick as QQ

// Wheel scrolling of a Flickable in steps of a few lines, as a list scrolls elsewhere on the
// desktop; optional Page Up/Page Down keys. Place it anywhere and set `target`.
QQ.QtObject {
    id: root

    property QQ.Flickable target: null
    property real verticalStepSize: 60
    property real horizontalStepSize: 60
    // Let the wheel reach the target only through this handler.
    property bool filterMouseEvents: false
    property bool keyNavigationEnabled: false

    function scrollBy(dx, dy) {
        if (!target)
            return
        const maxY = Math.max(0, target.contentHeight + target.bottomMargin - target.height) + target.originY
        const minY = target.originY - target.topMargin
        target.contentY = Math.min(maxY, Math.max(minY, target.contentY + dy))
        const maxX = Math.max(0, target.contentWidth + target.rightMargin - target.width) + target.originX
        const minX = target.originX - target.leftMargin
        target.contentX = Math.min(maxX, Math.max(minX, target.contentX + dx))
    }

    function pageUp() { scrollBy(0, -(target ? target.height : 0)) }
    function pageDown() { scrollBy(0, target ? target.height : 0) }

    property QQ.Item _handlerItem: QQ.Item {
        parent: root.target
        anchors.fill: parent
        focus: root.keyNavigationEnabled

        QQ.Keys.enabled: root.keyNavigationEnabled
        QQ.Keys.onPressed: (event) => {
            if (event.key === Qt.Key_PageUp) {
                root.pageUp()
                event.accepted = true
            } else if (event.key === Qt.Key_PageDown) {
                root.pageDown()
                event.accepted = true
            }
        }

        QQ.WheelHandler {
            target: null
            acceptedDevices: QQ.PointerDevice.Mouse | QQ.PointerDevice.TouchPad
            grabPermissions: root.filterMouseEvents ? QQ.PointerHandler.TakeOverForbidden
                                                    : QQ.PointerHandler.CanTakeOverFromAnything
            onWheel: (event) => {
                // 120 units make one notch of a wheel; touch pads send pixels.
                const dy = event.pixelDelta.y !== 0 ? -event.pixelDelta.y
                                                    : -event.angleDelta.y / 120 * root.verticalStepSize
                const dx = event.pixelDelta.x !== 0 ? -event.pixelDelta.x
                                                    : -event.angleDelta.x / 120 * root.horizontalStepSize
                root.scrollBy(dx, dy)
                event.accepted = true
            }
        }
    }
}
