import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// An account's or a file's activity list, newest first.
ScrollView {
    id: root

    property var activityModel: null
    property bool isFileActivityList: false
    property color accentColor: palette.highlight
    property alias listView: activityList
    readonly property bool atBeginning: activityList.atYBeginning

    signal openFile(string path)
    signal activityItemClicked(int index)
    // Left to the list's owner, which knows the account's tray and user.
    signal fileDetailsRequested(string path)
    signal replySent(int activityIndex, string conversationToken, string reply, string messageId)

    // The list stays at its top while the user has not scrolled away from it: entries that arrive
    // above would otherwise push the visible ones down and stay out of sight.
    property bool followTop: true

    function scrollToTop() {
        followTop = true
        activityList.positionViewAtBeginning()
    }

    onActivityModelChanged: scrollToTop()

    contentWidth: availableWidth
    // A screen reader meets the list itself, named, not the frame around it.
    Accessible.ignored: true
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    ScrollBar.vertical.Accessible.name: qsTr("Activities")
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    // The view takes the sorted model only once it has a source: a view reads the role names when
    // it gets its model.
    property SortedActivityListModel sortedModel: SortedActivityListModel {
        sourceModel: root.activityModel
    }

    ListView {
        id: activityList
        objectName: "activityList"
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activities")
        model: root.sortedModel.sourceModel ? root.sortedModel : null

        onMovementEnded: root.followTop = atYBeginning
        onCountChanged: {
            if (root.followTop)
                positionViewAtBeginning()
        }

        delegate: ActivityItem {
            width: activityList.width
            entry: model
            isFileActivityList: root.isFileActivityList
            accentColor: root.accentColor
            onClicked: {
                if (model.isCurrentUserFileActivity && model.openablePath)
                    root.openFile("file://" + model.openablePath)
                else
                    root.activityItemClicked(model.activityIndex)
            }
            onFileDetailsRequested: root.fileDetailsRequested(model.openablePath)
            onDismissRequested: root.activityModel.slotTriggerDismiss(model.activityIndex)
            onActionTriggered: (actionIndex) => root.activityModel.slotTriggerAction(model.activityIndex, actionIndex)
            onReplySent: (reply) => root.replySent(model.activityIndex, model.conversationToken, reply, model.messageId)
        }

        WheelHandler {
            target: activityList
            filterMouseEvents: true
        }
    }

    // A child of the view itself: the list's content item has no height while it is empty.
    Column {
        objectName: "emptyActivities"
        parent: root
        x: Math.round((root.width - width) / 2)
        y: Math.round((root.height - height) / 2)
        visible: activityList.count === 0
        spacing: 8

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: parent.visible ? "qrc:/client/theme/activity.svg" : ""
            sourceSize: Qt.size(48, 48)
            opacity: 0.5
        }
        Label {
            text: qsTr("No activities yet")
            font.bold: true
        }
    }
}
