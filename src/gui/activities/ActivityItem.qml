import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// One entry of an activity list. `entry` holds the row's roles; the list acts on the signals.
ItemDelegate {
    id: root
    objectName: "activityItem"

    property var entry: ({})
    property bool isFileActivityList: false
    property color accentColor: palette.highlight
    property bool replyFieldOpen: false

    // The list shows another row in this item: what the user opened or typed here stays with the old row.
    function forgetRow() {
        replyFieldOpen = false
        replyField.active = Qt.binding(() => replyField.visible)
    }

    readonly property var actionLinks: entry.linksForActionButtons ? entry.linksForActionButtons : []
    readonly property bool isChat: !!entry.canReply
    readonly property string titleText: entry.title || ""
    readonly property string secondText: entry.detailText || ""

    signal fileDetailsRequested()
    signal dismissRequested()
    signal actionTriggered(int actionIndex)
    signal replySent(string reply)

    padding: 8
    hoverEnabled: true
    // Each entry is a Tab stop, which a screen reader reads by its texts; a click gives it no focus.
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.ListItem
    Accessible.name: titleText
    Accessible.description: secondText
    ToolTip.visible: hovered && !!entry.displayLocation
    ToolTip.text: qsTr("In %1").arg(entry.displayLocation || "")
    ToolTip.delay: 1000

    contentItem: ColumnLayout {
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Item {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                Layout.alignment: Qt.AlignTop

                // A user's avatar shows in a circle, a file-type icon smaller than a preview.
                readonly property bool hasThumbnail: !!(root.entry.thumbnail && root.entry.thumbnail.source)
                readonly property bool isUserAvatar: hasThumbnail && root.entry.thumbnail.isUserAvatar === true

                Image {
                    id: thumbnail
                    objectName: "thumbnail"
                    anchors.fill: parent
                    anchors.margins: root.entry.thumbnail && root.entry.thumbnail.isMimeTypeIcon ? 6 : 0
                    visible: parent.hasThumbnail && !parent.isUserAvatar
                    source: parent.hasThumbnail ? root.entry.thumbnail.source : ""
                    sourceSize: Qt.size(36, 36)
                    fillMode: parent.isUserAvatar ? Image.PreserveAspectCrop : Image.PreserveAspectFit
                }
                // By address, not by type: the circle's effects module brings a shader compiler whose
                // tables cost megabytes, and only entries with a user's avatar need it.
                Loader {
                    id: roundAvatar
                    anchors.fill: thumbnail
                    active: parent.isUserAvatar
                    source: "RoundAvatar.qml"
                    Binding {
                        target: roundAvatar.item
                        property: "image"
                        value: thumbnail
                        when: roundAvatar.status === Loader.Ready
                    }
                }
                Image {
                    objectName: "activityIcon"
                    width: parent.hasThumbnail ? 16 : 32
                    height: width
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    source: root.entry.icon || ""
                    sourceSize: Qt.size(width, height)
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "titleLabel"
                    Layout.fillWidth: true
                    text: root.titleText
                    font.bold: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "dateTimeLabel"
                    Layout.fillWidth: true
                    text: root.entry.dateTime || ""
                    font.pixelSize: 11
                    color: palette.placeholderText
                    visible: text !== ""
                }
            }

            ToolButton {
                objectName: "fileDetailsButton"
                readonly property string fileName: (root.entry.openablePath || "").replace(/\/+$/, "").split("/").pop()
                Layout.alignment: Qt.AlignTop
                visible: !!root.entry.showFileDetails
                icon.source: visible ? "qrc:/client/theme/more.svg" : ""
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Open file details")
                Accessible.name: qsTr("Open file details of %1").arg(fileName)
                onClicked: root.fileDetailsRequested()
            }

            ToolButton {
                objectName: "dismissButton"
                Layout.alignment: Qt.AlignTop
                visible: !!root.entry.isDismissable
                text: "✕"
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Dismiss")
                Accessible.name: qsTr("Dismiss")
                onClicked: root.dismissRequested()
            }
        }

        Label {
            objectName: "secondLine"
            Layout.fillWidth: true
            Layout.leftMargin: 44
            visible: text !== ""
            text: root.secondText
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }

        Flow {
            Layout.fillWidth: true
            Layout.leftMargin: 44
            spacing: 6
            visible: !root.isFileActivityList

            Repeater {
                model: root.actionLinks
                delegate: Button {
                    required property var modelData
                    required property int index
                    objectName: "actionButton"
                    text: modelData.label
                    highlighted: modelData.primary === true
                    readonly property bool isReply: modelData.isReply === true
                    visible: !isReply || (!root.entry.messageSent && !root.replyFieldOpen)
                    onClicked: {
                        if (isReply)
                            root.replyFieldOpen = true
                        else
                            root.actionTriggered(index)
                    }
                }
            }
        }

        // Made when first opened, then kept: a text field in every entry is much of what a list holds.
        // By address, so its file loads with the first reply and not with the list.
        Loader {
            id: replyField
            Layout.fillWidth: true
            Layout.leftMargin: 44
            visible: root.isChat && root.replyFieldOpen
            active: visible
            source: "ConfabReplyTextField.qml"
            onLoaded: {
                active = true
                item.objectName = "replyField"
                item.accentColor = Qt.binding(() => root.accentColor)
            }

            Connections {
                target: replyField.item
                function onSendReply(reply) {
                    root.replyFieldOpen = false
                    root.replySent(reply)
                }
            }
        }
    }
}
