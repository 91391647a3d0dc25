import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// Category tabs above a grid of emoji. Reports the text of the clicked emoji and records it in
// the history; it opens on the history.
ColumnLayout {
    id: picker

    signal chosen(string emoji)

    readonly property real lineHeight: fontMetrics.height
    readonly property real defaultFontPtSize: fontMetrics.font.pointSize
    readonly property int normalBorderWidth: 1
    readonly property int thickBorderWidth: 2
    readonly property int slightlyRoundedButtonRadius: 5

    spacing: 0

    FontMetrics {
        id: fontMetrics
    }

    EmojiModel {
        id: emojiModel
    }

    ListView {
        id: headerLayout
        objectName: "emojiCategories"

        Layout.fillWidth: true
        Layout.margins: 1
        implicitWidth: contentItem.childrenRect.width
        implicitHeight: picker.lineHeight * 2

        orientation: ListView.Horizontal
        model: emojiModel.emojiCategoriesModel

        delegate: ItemDelegate {
            id: categoryDelegate

            required property string emoji
            required property string label

            width: picker.lineHeight * 2
            height: headerLayout.height

            contentItem: Label {
                text: categoryDelegate.emoji
                textFormat: Text.PlainText
                font.pointSize: picker.defaultFontPtSize + 2
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            background: Rectangle {
                color: categoryDelegate.palette.highlight
                radius: picker.slightlyRoundedButtonRadius
                visible: categoryDelegate.ListView.isCurrentItem || categoryDelegate.highlighted
                         || categoryDelegate.checked || categoryDelegate.down || categoryDelegate.hovered
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: picker.thickBorderWidth
                color: categoryDelegate.palette.dark
                visible: categoryDelegate.ListView.isCurrentItem
            }

            onClicked: emojiModel.setCategory(label)
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: picker.normalBorderWidth
        color: headerLayout.palette.dark
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: picker.lineHeight * 8
        Layout.margins: picker.normalBorderWidth
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        GridView {
            id: emojiView
            objectName: "emojiGrid"

            model: emojiModel.model
            cellWidth: picker.lineHeight * 2
            cellHeight: picker.lineHeight * 2
            boundsBehavior: Flickable.DragOverBounds

            delegate: ItemDelegate {
                id: emojiDelegate

                required property var modelData

                width: picker.lineHeight * 2
                height: picker.lineHeight * 2

                contentItem: Label {
                    text: emojiDelegate.modelData === undefined ? "" : emojiDelegate.modelData.unicode
                    textFormat: Text.PlainText
                    font.pointSize: picker.defaultFontPtSize + 4
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }

                background: Rectangle {
                    color: emojiDelegate.palette.highlight
                    radius: picker.slightlyRoundedButtonRadius
                    visible: emojiDelegate.GridView.isCurrentItem || emojiDelegate.highlighted
                             || emojiDelegate.checked || emojiDelegate.down || emojiDelegate.hovered
                }

                ToolTip.visible: hovered && emojiDelegate.modelData !== undefined
                ToolTip.delay: Qt.styleHints.mousePressAndHoldInterval
                ToolTip.text: emojiDelegate.modelData === undefined ? "" : emojiDelegate.modelData.shortname

                onClicked: {
                    picker.chosen(modelData.unicode);
                    emojiModel.emojiUsed(modelData);
                }
            }

            Label {
                objectName: "emojiPlaceholder"
                parent: emojiView
                anchors.centerIn: parent
                width: emojiView.width * 0.8
                visible: emojiView.count === 0
                text: qsTr("No recent emojis")
                textFormat: Text.PlainText
                font.bold: true
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
