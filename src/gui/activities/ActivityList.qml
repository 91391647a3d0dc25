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
        // Rows that leave the view wait in a pool for the next row to come into it: a busy sync brings new
        // rows in a few times a second, and each would make its own.
        reuseItems: true
        Accessible.role: Accessible.List
        Accessible.name: qsTr("Activities")
        model: root.sortedModel.sourceModel ? root.sortedModel : null

        onMovementEnded: root.followTop = atYBeginning
        onCountChanged: {
            if (root.followTop)
                positionViewAtBeginning()
        }

        // Tab goes through the rows top (newest) first, as they are shown, not in the order they arrived in.
        function sortTabOrder() {
            TabOrder.sortByPosition(contentItem, "activityItem")
        }

        // The row that has the focus, or holds the control that has it, comes into view with the row below
        // it: a row is made only once it comes near the view, and Tab reaches only rows that are made.
        Window.onActiveFocusItemChanged: {
            let item = Window.activeFocusItem
            while (item && item.parent !== contentItem)
                item = item.parent
            const row = item && item.objectName === "activityItem" ? indexAt(item.x, item.y) : -1
            if (row < 0)
                return
            if (row + 1 < count)
                positionViewAtIndex(row + 1, ListView.Contain)
            positionViewAtIndex(row, ListView.Contain)
            root.followTop = atYBeginning
        }

        delegate: ActivityItem {
            width: activityList.width
            entry: model
            isFileActivityList: root.isFileActivityList
            accentColor: root.accentColor
            Component.onCompleted: Qt.callLater(activityList.sortTabOrder)
            // What a row opened belongs to that row, not to the next one shown in its place.
            ListView.onReused: {
                forgetRow()
                Qt.callLater(activityList.sortTabOrder)
            }
            onYChanged: Qt.callLater(activityList.sortTabOrder)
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
