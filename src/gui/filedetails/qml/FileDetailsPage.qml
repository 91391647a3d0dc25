import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

Page {
    id: root

    property var accountState: null
    property string localPath: ""
    property bool showCloseButton: false
    property StackView stackView
    readonly property alias fileDetails: fileDetails

    signal closeButtonClicked()

    Accessible.name: fileDetails.name

    // The tab of the page shown is marked by an accent line and bold text. The style's own tabs draw the
    // current one in the window colour and the others dark, so the others looked chosen.
    component DetailsTab: TabButton {
        id: tab
        contentItem: Label {
            text: tab.text
            font.bold: tab.checked
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            implicitHeight: 40
            color: tab.down ? tab.palette.midlight : tab.palette.window
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 3
                color: tab.palette.highlight
                visible: tab.checked
            }
        }
    }

    // Switches to page 0 (activity) or 1 (sharing); sharing only while it is available.
    function showPage(page) {
        if (page === 1 && !fileDetails.sharingAvailable)
            return;
        tabBar.currentIndex = page;
    }

    FileDetails {
        id: fileDetails
        localPath: root.localPath
        onFileTagModelChanged: if (fileTagModel) fileTagModel.maxTags = 3
    }

    header: ColumnLayout {
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8

            Image {
                source: fileDetails.iconUrl
                sourceSize.width: 48
                sourceSize.height: 48
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
            }

            ColumnLayout {
                Layout.fillWidth: true

                Label {
                    objectName: "fileNameLabel"
                    text: fileDetails.name
                    font.bold: true
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    text: fileDetails.sizeString + " · " + fileDetails.lastChangedString
                    Layout.fillWidth: true
                }
                Label {
                    text: fileDetails.lockExpireString
                    visible: text !== ""
                    Layout.fillWidth: true
                }
                Flow {
                    objectName: "tagRow"
                    Layout.fillWidth: true
                    spacing: 4
                    visible: fileDetails.fileTagModel !== null

                    Repeater {
                        objectName: "tagRepeater"
                        model: fileDetails.fileTagModel
                        delegate: Label {
                            text: model.display
                            padding: 2
                        }
                    }
                    Label {
                        objectName: "overflowTag"
                        readonly property var tags: fileDetails.fileTagModel
                        visible: tags !== null && tags.totalTags > tags.maxTags
                        text: tags ? "+" + (tags.totalTags - tags.maxTags) : ""
                        ToolTip.text: tags ? tags.overflowTagsString : ""
                        ToolTip.visible: hovered.hovered && ToolTip.text !== ""
                        HoverHandler { id: hovered }
                    }
                }
            }

            ToolButton {
                objectName: "closeButton"
                visible: root.showCloseButton
                text: "✕"
                Accessible.name: qsTr("Close")
                onClicked: root.closeButtonClicked()
            }
        }

        TabBar {
            id: tabBar
            objectName: "tabBar"
            Layout.fillWidth: true
            Accessible.name: qsTr("File details")

            DetailsTab { text: qsTr("Activity") }
            DetailsTab {
                objectName: "sharingTab"
                text: qsTr("Sharing")
                visible: fileDetails.sharingAvailable
                width: visible ? implicitWidth : 0
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: tabBar.currentIndex

        ActivityList {
            objectName: "activityPage"
            isFileActivityList: true
            activityModel: FileActivityListModel {
                id: fileActivityModel
                accountState: root.accountState
                localPath: root.localPath
                Component.onCompleted: load()
                onOpenUrlRequested: (url) => Qt.openUrlExternally(url)
            }
            onOpenFile: (path) => Qt.openUrlExternally(path)
            onActivityItemClicked: (index) => fileActivityModel.slotTriggerDefaultAction(index)
        }

        Loader {
            objectName: "sharingPage"
            active: fileDetails.sharingAvailable
            sourceComponent: ShareView {
                accountState: root.accountState
                localPath: root.localPath
                fileDetails: root.fileDetails
                stackView: root.stackView
            }
        }
    }
}
