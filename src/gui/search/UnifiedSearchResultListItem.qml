import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// One row of the search results: a result (image, title, subline) or, at the end of a provider's
// block, the row that loads the provider's next page.
ItemDelegate {
    id: root

    required property string providerId
    required property string providerName
    required property string resultTitle
    required property string subline
    required property string darkIcons
    required property string lightIcons
    required property bool darkIconsIsThumbnail
    required property bool lightIconsIsThumbnail
    required property string darkImagePlaceholder
    required property string lightImagePlaceholder
    required property bool isRounded
    required property string typeAsString
    required property url resourceUrlRole

    property bool isSearchInProgress: false
    property string currentFetchMoreInProgressProviderId: ""
    property bool darkMode: palette.window.hslLightness < 0.5

    readonly property bool isFetchMoreTrigger: typeAsString === "FetchMoreTrigger"
    readonly property bool isFetchMoreInProgress: isFetchMoreTrigger
        && currentFetchMoreInProgressProviderId === providerId
    readonly property string icons: darkMode ? darkIcons : lightIcons
    readonly property bool iconsIsThumbnail: darkMode ? darkIconsIsThumbnail : lightIconsIsThumbnail
    readonly property string imagePlaceholder: darkMode ? darkImagePlaceholder : lightImagePlaceholder

    signal resultClicked(string providerId, url resourceUrl)
    signal fetchMoreTriggerClicked(string providerId)

    enabled: !isSearchInProgress
    implicitHeight: isFetchMoreTrigger ? 40 : 56
    hoverEnabled: true
    ToolTip.visible: hovered
    ToolTip.delay: 1000
    ToolTip.text: isFetchMoreTrigger ? qsTr("Load more results") : resultTitle + "\n\n" + subline
    Accessible.name: isFetchMoreTrigger ? qsTr("Load more results") : resultTitle

    onClicked: {
        if (isFetchMoreTrigger)
            fetchMoreTriggerClicked(providerId)
        else
            resultClicked(providerId, resourceUrlRole)
    }

    contentItem: Loader {
        sourceComponent: root.isFetchMoreTrigger ? fetchMoreTrigger : result
    }

    Component {
        id: fetchMoreTrigger

        Item {
            implicitHeight: 24

            Label {
                objectName: "loadMoreLabel"
                anchors.centerIn: parent
                visible: !root.isFetchMoreInProgress
                text: qsTr("Load more results")
            }

            CVBusyIndicator {
                objectName: "loadMoreBusyIndicator"
                anchors.centerIn: parent
                implicitWidth: 24
                implicitHeight: 24
                running: root.isFetchMoreInProgress
            }
        }
    }

    Component {
        id: result

        RowLayout {
            spacing: 8

            Item {
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32

                Image {
                    id: placeholderImage
                    anchors.fill: parent
                    visible: root.icons.length === 0 || thumbnail.status !== Image.Ready
                    source: root.imagePlaceholder.length > 0 ? "qrc" + root.imagePlaceholder : ""
                    sourceSize: Qt.size(width, height)
                }

                Image {
                    id: thumbnail
                    objectName: "resultImage"
                    anchors.fill: parent
                    visible: root.icons.length > 0 && status === Image.Ready
                    source: root.icons.length > 0 ? "image://tray-image-provider/" + root.icons : ""
                    sourceSize: Qt.size(width, height)
                    asynchronous: true
                    fillMode: Image.PreserveAspectCrop
                }

                // Rounded thumbnails get a circular frame; other images keep corners of radius 3.
                Rectangle {
                    anchors.fill: parent
                    color: "transparent"
                    radius: root.isRounded && root.iconsIsThumbnail ? width / 2 : 3
                    border.color: root.palette.base
                    border.width: root.isRounded && root.iconsIsThumbnail ? 2 : 1
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "titleLabel"
                    Layout.fillWidth: true
                    text: root.resultTitle.replace(/\n/g, " ")
                    elide: Text.ElideRight
                }

                Label {
                    objectName: "sublineLabel"
                    Layout.fillWidth: true
                    text: root.subline.replace(/\n/g, " ")
                    elide: Text.ElideRight
                    color: root.palette.placeholderText
                    font.pixelSize: 11
                }
            }
        }
    }
}
