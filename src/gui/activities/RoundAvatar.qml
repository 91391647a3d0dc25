import QtQuick
import Qt5Compat.GraphicalEffects

// A user's avatar in a circle, once the image has loaded.
OpacityMask {
    id: root
    objectName: "roundAvatar"

    property Image image: null

    source: image
    maskSource: mask
    visible: image !== null && image.status === Image.Ready

    Rectangle {
        id: mask
        width: 36
        height: 36
        radius: 18
        visible: false
    }
}
