import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// The tray window: the current account's header, search, sync status and activity list, with
// drawers for the user status and for file details.
ApplicationWindow {
    id: trayWindow

    readonly property real scale: 1 + Math.min(fontMetrics.font.pixelSize / 100, 1)
    readonly property int headerHeight: Math.round(50 * scale)
    readonly property var currentUser: UserModel.currentUser
    readonly property bool darkMode: palette.window.hslLightness < 0.5
    readonly property color headerColor: currentUser && currentUser.headerColor.a > 0 ? currentUser.headerColor
                                                                                    : palette.highlight
    readonly property color headerTextColor: currentUser && currentUser.headerTextColor.a > 0
                                             ? currentUser.headerTextColor : palette.highlightedText
    // Switched by the tray with the current user.
    readonly property var trayActivityModel: Systray.activityModel
    readonly property var searchModel: currentUser ? currentUser.unifiedSearchResultsListModel : null
    readonly property bool searchActive: searchField.activeFocus && searchField.focusReason !== Qt.TabFocusReason
                                         || (searchModel !== null && searchModel.searchTerm !== "")

    // The menus and drawers are made on first use, and kept: most showings of the window open none.
    property Menu accountMenu: null
    property Menu appsMenu: null
    property Menu foldersMenu: null
    property Drawer userStatusDrawer: null
    property Drawer fileDetailsDrawer: null

    function made(popup, component, parentItem) {
        return popup ? popup : component.createObject(parentItem, {parent: parentItem})
    }

    function closeIfMade(popup) {
        if (popup)
            popup.close()
    }

    function openFileDetails(accountState, localPath, page) {
        fileDetailsDrawer = made(fileDetailsDrawer, fileDetailsDrawerComponent, panel)
        fileDetailsDrawer.accountState = accountState
        fileDetailsDrawer.localPath = localPath
        fileDetailsDrawer.page = page
        fileDetailsDrawer.open()
    }

    function openUserStatus(row, statusMessageMode) {
        closeIfMade(accountMenu)
        userStatusDrawer = made(userStatusDrawer, userStatusDrawerComponent, panel)
        userStatusDrawer.userIndex = row
        userStatusDrawer.statusMessageMode = statusMessageMode
        userStatusDrawer.open()
    }

    function toggleAccountMenu() {
        if (accountMenu && accountMenu.visible) {
            accountMenu.close()
            return
        }
        accountMenu = made(accountMenu, accountMenuComponent, panel)
        accountMenu.pauseText = Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all")
        accountMenu.open()
    }

    title: Systray.windowTitle
    width: Systray.useNormalWindow ? Math.round(510 * scale) : Math.round(400 * scale)
    height: Math.round(510 * scale)
    flags: Systray.useNormalWindow ? Qt.Window : Qt.Dialog | Qt.FramelessWindowHint
    color: "transparent"

    Component.onCompleted: Systray.forceWindowInit(trayWindow)
    onActiveChanged: {
        if (!active && !Systray.useNormalWindow && visible) {
            trayWindow.hide()
            Systray.isOpen = false
        }
    }
    onClosing: Systray.isOpen = false
    onVisibleChanged: {
        if (accountMenu)
            accountMenu.linesStale = true
        syncStatus.model.load()
    }

    FontMetrics {
        id: fontMetrics
    }

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            trayWindow.closeIfMade(trayWindow.accountMenu)
            syncStatus.model.load()
        }
    }

    Connections {
        target: Systray
        function onIsOpenChanged() {
            trayWindow.closeIfMade(trayWindow.userStatusDrawer)
            trayWindow.closeIfMade(trayWindow.fileDetailsDrawer)
            if (Systray.isOpen) {
                trayWindow.closeIfMade(trayWindow.accountMenu)
                trayWindow.closeIfMade(trayWindow.appsMenu)
                trayWindow.closeIfMade(trayWindow.foldersMenu)
            }
        }
        function onShowErrorMessageDialog(error) {
            if (!trayWindow.errorDialog)
                trayWindow.errorDialog = errorDialogComponent.createObject(panel, {parent: panel})
            trayWindow.errorDialog.text = error
            trayWindow.errorDialog.open()
        }
        function onShowFileDetails(accountState, localPath, fileDetailsPage) {
            trayWindow.openFileDetails(accountState, localPath, fileDetailsPage)
        }
    }

    // Made by the first error: its buttons are a good part of what the window would make at once.
    property Dialog errorDialog: null

    Component {
        id: errorDialogComponent
        Dialog {
            objectName: "errorDialog"
            property alias text: errorLabel.text
            anchors.centerIn: parent
            width: parent.width - 40
            modal: true
            title: qsTr("Error")
            standardButtons: Dialog.Ok | Dialog.Cancel
            footer.Accessible.name: title
            Label {
                id: errorLabel
                width: parent.width
                wrapMode: Text.Wrap
            }
        }
    }

    Rectangle {
        id: panel
        anchors.fill: parent
        // Escape that no control inside took closes the window.
        focus: true
        Keys.onEscapePressed: Systray.hideWindow()
        radius: Systray.useNormalWindow ? 0 : 10
        border.width: Math.round(scale)
        border.color: palette.mid
        color: palette.window
        clip: true

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: panel.border.width
            spacing: 0

            Rectangle {
                id: header
                objectName: "header"
                Layout.fillWidth: true
                Layout.preferredHeight: trayWindow.headerHeight
                color: trayWindow.headerColor
                radius: panel.radius

                RowLayout {
                    anchors.fill: parent
                    spacing: 0

                    Button {
                        id: currentAccountButton
                        objectName: "currentAccountButton"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        flat: true
                        Accessible.name: qsTr("Current account")
                        onClicked: trayWindow.toggleAccountMenu()

                        contentItem: RowLayout {
                            spacing: 8

                            Image {
                                objectName: "currentAccountAvatar"
                                Layout.preferredWidth: trayWindow.headerHeight - 16
                                Layout.preferredHeight: trayWindow.headerHeight - 16
                                source: trayWindow.currentUser && trayWindow.currentUser.avatar !== ""
                                        ? trayWindow.currentUser.avatar : "image://avatars/fallbackWhite"
                                sourceSize: Qt.size(width, height)

                                Rectangle {
                                    width: 14
                                    height: 14
                                    radius: 7
                                    color: "white"
                                    anchors.right: parent.right
                                    anchors.bottom: parent.bottom
                                    visible: trayWindow.currentUser !== null && trayWindow.currentUser.isConnected
                                             && trayWindow.currentUser.serverHasUserStatus
                                             && trayWindow.currentUser.status !== UserStatus.Invisible
                                             && trayWindow.currentUser.status !== UserStatus.Offline
                                    Image {
                                        anchors.fill: parent
                                        anchors.margins: 1
                                        source: parent.visible ? trayWindow.currentUser.statusIcon : ""
                                        sourceSize: Qt.size(12, 12)
                                    }
                                }
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0

                                Label {
                                    objectName: "currentAccountName"
                                    Layout.fillWidth: true
                                    text: trayWindow.currentUser ? trayWindow.currentUser.name : ""
                                    color: trayWindow.headerTextColor
                                    font.bold: true
                                    elide: Text.ElideRight
                                }
                                Label {
                                    objectName: "currentAccountServer"
                                    Layout.fillWidth: true
                                    visible: UserModel.numUsers() > 1 && trayWindow.currentUser !== null
                                    text: trayWindow.currentUser ? trayWindow.currentUser.server : ""
                                    color: trayWindow.headerTextColor
                                    font.pixelSize: 11
                                    elide: Text.ElideRight
                                }
                                Label {
                                    objectName: "currentAccountSignedOut"
                                    Layout.fillWidth: true
                                    visible: trayWindow.currentUser !== null && trayWindow.currentUser.isSignedOut
                                    text: qsTr("Signed out")
                                    color: trayWindow.headerTextColor
                                    font.pixelSize: 11
                                    elide: Text.ElideRight
                                }
                                Label {
                                    objectName: "currentAccountStatus"
                                    Layout.fillWidth: true
                                    visible: trayWindow.currentUser !== null && trayWindow.currentUser.isConnected
                                             && trayWindow.currentUser.serverHasUserStatus
                                    text: !visible ? ""
                                          : trayWindow.currentUser.statusEmoji + " "
                                            + (trayWindow.currentUser.statusMessage !== ""
                                               ? trayWindow.currentUser.statusMessage : trayWindow.currentUser.server)
                                    color: trayWindow.headerTextColor
                                    font.pixelSize: 11
                                    elide: Text.ElideRight
                                }
                            }

                            Label {
                                text: "▾"
                                color: trayWindow.headerTextColor
                            }
                        }
                    }

                    ToolButton {
                        id: foldersButton
                        objectName: "foldersButton"
                        Layout.fillHeight: true
                        visible: trayWindow.currentUser !== null && trayWindow.currentUser.hasLocalFolder
                        readonly property bool hasGroupFolders: trayWindow.currentUser !== null
                                                                && trayWindow.currentUser.groupFolders.length > 0
                        icon.source: "image://svgimage-custom-color/folder.svg/" + trayWindow.headerTextColor
                        ToolTip.visible: hovered
                        ToolTip.text: hasGroupFolders ? qsTr("Open local or group folders") : qsTr("Open local folder")
                        Accessible.name: ToolTip.text
                        onClicked: {
                            if (!hasGroupFolders) {
                                UserModel.openCurrentAccountLocalFolder()
                                return
                            }
                            trayWindow.foldersMenu = trayWindow.made(trayWindow.foldersMenu, foldersMenuComponent, foldersButton)
                            trayWindow.foldersMenu.popup()
                        }

                        Component {
                            id: foldersMenuComponent
                            Menu {
                                id: foldersMenu
                                objectName: "foldersMenu"
                                // A screen reader meets the menu's own item, which takes no name from the menu.
                                Binding { target: foldersMenu.contentItem.parent; property: "Accessible.name"; value: foldersButton.ToolTip.text }
                                Repeater {
                                    model: trayWindow.currentUser ? trayWindow.currentUser.groupFolders : []
                                    delegate: MenuItem {
                                        required property var modelData
                                        text: modelData.name + (modelData.parentPath !== "" ? "\n" + modelData.parentPath : "")
                                        ToolTip.visible: hovered
                                        ToolTip.text: modelData.isGroupFolder
                                                      ? qsTr("Open group folder \"%1\"").arg(modelData.fullPath)
                                                      : qsTr("Open local folder \"%1\"").arg(modelData.fullPath)
                                        onTriggered: modelData.isGroupFolder
                                                     ? UserModel.openCurrentAccountFolderFromTrayInfo(modelData.fullPath)
                                                     : UserModel.openCurrentAccountLocalFolder()
                                    }
                                }
                            }
                        }
                    }

                    ToolButton {
                        objectName: "featuredAppButton"
                        Layout.fillHeight: true
                        visible: trayWindow.currentUser !== null && trayWindow.currentUser.isFeaturedAppEnabled
                        icon.source: visible ? trayWindow.currentUser.featuredAppIcon + "/" + trayWindow.headerTextColor : ""
                        Accessible.name: visible ? trayWindow.currentUser.featuredAppAccessibleName : ""
                        onClicked: UserModel.openCurrentAccountFeaturedApp()
                    }

                    ToolButton {
                        id: appsButton
                        objectName: "appsButton"
                        Layout.fillHeight: true
                        text: "⋮"
                        palette.buttonText: trayWindow.headerTextColor
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("More apps")
                        Accessible.name: qsTr("More apps")
                        onClicked: {
                            if (UserAppsModel.rowCount() === 0) {
                                UserModel.openCurrentAccountServer()
                            } else if (trayWindow.appsMenu && trayWindow.appsMenu.visible) {
                                trayWindow.appsMenu.close()
                            } else {
                                trayWindow.appsMenu = trayWindow.made(trayWindow.appsMenu, appsMenuComponent, appsButton)
                                trayWindow.appsMenu.popup()
                            }
                        }

                        Component {
                            id: appsMenuComponent
                            Menu {
                                id: appsMenu
                                objectName: "appsMenu"
                                // A screen reader meets the menu's own item, which takes no name from the menu.
                                Binding { target: appsMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("More apps") }
                                Repeater {
                                    model: UserAppsModel
                                    delegate: MenuItem {
                                        required property string appName
                                        required property url appUrl
                                        required property string appIconUrl
                                        text: appName
                                        icon.source: appIconUrl
                                        Accessible.name: qsTr("Open %1 in browser").arg(appName)
                                        onTriggered: UserAppsModel.openAppUrl(appUrl)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            UnifiedSearchInputContainer {
                id: searchField
                objectName: "searchField"
                Layout.fillWidth: true
                Layout.margins: 8
                readOnly: trayWindow.currentUser === null || !trayWindow.currentUser.isConnected
                          || (trayWindow.searchModel !== null
                              && trayWindow.searchModel.currentFetchMoreInProgressProviderId !== "")
                isSearchInProgress: trayWindow.searchModel !== null && trayWindow.searchModel.isSearchInProgress
                text: trayWindow.searchModel ? trayWindow.searchModel.searchTerm : ""
                onTextEdited: if (trayWindow.searchModel) trayWindow.searchModel.searchTerm = text
                onClearText: if (trayWindow.searchModel) trayWindow.searchModel.searchTerm = ""
                Keys.onEscapePressed: {
                    if (trayWindow.searchModel)
                        trayWindow.searchModel.searchTerm = ""
                    searchField.focus = false
                    activityList.forceActiveFocus()
                }
            }

            Item {
                objectName: "searchResults"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: trayWindow.searchActive

                // Built the first time a search starts, and kept: most openings of the window search nothing.
                Loader {
                    id: searchResultsLoader
                    anchors.fill: parent
                    active: trayWindow.searchActive
                    onLoaded: active = true
                    sourceComponent: Item {
                        UnifiedSearchPlaceholderView {
                            anchors.fill: parent
                            visible: trayWindow.searchModel !== null && trayWindow.searchModel.searchTerm === ""
                        }
                        Label {
                            objectName: "searchError"
                            anchors.top: parent.top
                            width: parent.width
                            // In line with the search field above it.
                            leftPadding: 8
                            rightPadding: 8
                            visible: trayWindow.searchModel !== null && trayWindow.searchModel.errorString !== ""
                                     && !trayWindow.searchModel.isSearchInProgress && searchResultsList.count === 0
                            text: visible ? trayWindow.searchModel.errorString : ""
                            color: "red"
                            wrapMode: Text.Wrap
                        }
                        UnifiedSearchResultItemSkeletonContainer {
                            anchors.fill: parent
                            visible: trayWindow.searchModel !== null && trayWindow.searchModel.searchTerm !== ""
                                     && trayWindow.searchModel.isSearchInProgress && searchResultsList.count === 0
                        }
                        UnifiedSearchResultNothingFound {
                            anchors.fill: parent
                            visible: trayWindow.searchModel !== null && trayWindow.searchModel.searchTerm !== ""
                                     && !trayWindow.searchModel.isSearchInProgress
                                     && !trayWindow.searchModel.waitingForSearchTermEditEnd
                                     && searchResultsList.count === 0 && trayWindow.searchModel.errorString === ""
                            text: visible ? trayWindow.searchModel.searchTerm : ""
                        }
                        ListView {
                            id: searchResultsList
                            objectName: "searchResultsList"
                            anchors.fill: parent
                            clip: true
                            visible: count > 0
                            model: trayWindow.searchModel
                            section.property: "providerName"
                            section.delegate: UnifiedSearchResultSectionItem {}
                            delegate: UnifiedSearchResultListItem {
                                width: searchResultsList.width
                                isSearchInProgress: trayWindow.searchModel.isSearchInProgress
                                currentFetchMoreInProgressProviderId: trayWindow.searchModel.currentFetchMoreInProgressProviderId
                                onResultClicked: (providerId, url) => trayWindow.searchModel.resultClicked(providerId, url)
                                onFetchMoreTriggerClicked: (providerId) => trayWindow.searchModel.fetchMoreTriggerClicked(providerId)
                            }
                            WheelHandler {
                                target: searchResultsList
                                filterMouseEvents: true
                            }
                        }
                    }
                }
            }

            SyncStatus {
                id: syncStatus
                objectName: "syncStatus"
                Layout.fillWidth: true
                Layout.margins: 8
                visible: !trayWindow.searchActive
                activityModel: trayWindow.trayActivityModel
            }

            ActivityList {
                id: activityList
                objectName: "trayActivityList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: !trayWindow.searchActive
                activityModel: trayWindow.trayActivityModel
                accentColor: trayWindow.currentUser ? trayWindow.currentUser.accentColor : palette.highlight
                onOpenFile: (path) => Qt.openUrlExternally(path)
                onActivityItemClicked: (index) => trayWindow.trayActivityModel.slotTriggerDefaultAction(index)
                onFileDetailsRequested: (path) => Systray.presentShareViewInTray(path)
                onReplySent: (activityIndex, conversationToken, reply, messageId) => {
                    if (UserModel.currentUser)
                        UserModel.currentUser.sendReplyMessage(activityIndex, conversationToken, reply, messageId)
                }

                Connections {
                    target: trayWindow.trayActivityModel
                    ignoreUnknownSignals: true
                    function onInteractiveActivityReceived() {
                        if (!activityList.atBeginning)
                            newActivitiesButton.show()
                    }
                }

                Button {
                    id: newActivitiesButton
                    objectName: "newActivitiesButton"
                    anchors.top: parent.top
                    anchors.topMargin: 8
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: false
                    text: qsTr("New activities")
                    function show() {
                        opacity = 1
                        visible = true
                        hideTimer.restart()
                    }
                    onClicked: {
                        activityList.scrollToTop()
                        visible = false
                    }
                    Behavior on opacity { NumberAnimation { duration: 250 } }
                    onOpacityChanged: if (opacity === 0) visible = false
                    Timer {
                        id: hideTimer
                        interval: 5000
                        onTriggered: {
                            if (newActivitiesButton.hovered)
                                restart()
                            else
                                newActivitiesButton.opacity = 0
                        }
                    }
                }

                Button {
                    objectName: "scrollToTopButton"
                    anchors.bottom: parent.bottom
                    anchors.right: parent.right
                    anchors.margins: 16
                    visible: !activityList.atBeginning
                             && activityList.listView.contentHeight > activityList.listView.height
                    text: "↑"
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Scroll to top")
                    Accessible.name: qsTr("Scroll to top")
                    onClicked: scrollTimer.start()
                    Timer {
                        id: scrollTimer
                        interval: 50
                        repeat: true
                        onTriggered: {
                            activityList.listView.flick(0, 10000)
                            if (activityList.atBeginning)
                                stop()
                        }
                    }
                }
            }
        }
    }

    Component {
        id: accountMenuComponent
        Menu {
            id: accountMenu
            objectName: "accountMenu"

            property string pauseText: qsTr("Pause sync for all")
            // The account lines are built when the menu opens, again after each showing of the window: with
            // many accounts they are much of what the window holds, and most showings never open the menu.
            property bool linesStale: true

            // A screen reader meets the menu's own item, which takes no name from the menu.
            Binding { target: accountMenu.contentItem.parent; property: "Accessible.name"; value: qsTr("Current account") }

            onAboutToShow: {
                if (!linesStale)
                    return
                linesStale = false
                accountLines.model = null
                accountLines.model = UserModel
            }

            y: trayWindow.headerHeight
            x: panel.border.width
            width: Math.min(implicitWidth, trayWindow.width - 2 * panel.border.width)
            height: Math.min(implicitHeight, trayWindow.height - trayWindow.headerHeight - 2 * panel.border.width)

            // A Repeater's items would be appended after the fixed entries when the model is reset:
            // the account lines are inserted at the top of the menu instead.
            Instantiator {
                id: accountLines
                model: null
                delegate: UserLine {
                    required property int index
                    required property var model
                    width: accountMenu.width
                    entry: model
                    row: index
                    onShowUserStatusSelector: (row, statusMessageMode) => trayWindow.openUserStatus(row, statusMessageMode)
                }
                onObjectAdded: (index, object) => accountMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => accountMenu.removeItem(object)
            }

            MenuItem {
                objectName: "addAccountEntry"
                text: qsTr("Add account")
                visible: Systray.enableAddAccount
                height: visible ? implicitHeight : 0
                onTriggered: UserModel.addAccount()
            }

            MenuSeparator {
                objectName: "accountMenuSeparator"
            }

            MenuItem {
                objectName: "pauseEntry"
                text: accountMenu.pauseText
                visible: Systray.anySyncFolders
                enabled: Systray.anySyncFolders
                height: visible ? implicitHeight : 0
                onTriggered: Systray.syncIsPaused = !Systray.syncIsPaused
            }
            MenuItem {
                objectName: "settingsEntry"
                text: qsTr("Settings")
                onTriggered: Systray.openSettings()
            }
            MenuItem {
                objectName: "exitEntry"
                text: qsTr("Exit")
                onTriggered: Systray.shutdown()
            }
        }
    }

    Component {
        id: userStatusDrawerComponent
        Drawer {
            id: userStatusDrawer
            objectName: "userStatusDrawer"

            property int userIndex: -1
            property bool statusMessageMode: false

            width: trayWindow.width
            height: trayWindow.height - trayWindow.headerHeight
            edge: Qt.BottomEdge
            modal: true

            Loader {
                anchors.fill: parent
                active: userStatusDrawer.visible
                sourceComponent: UserStatusPage {
                    userIndex: userStatusDrawer.userIndex
                    statusMessageMode: userStatusDrawer.statusMessageMode
                    onFinished: userStatusDrawer.close()
                }
            }
        }
    }

    Component {
        id: fileDetailsDrawerComponent
        Drawer {
            id: fileDetailsDrawer
            objectName: "fileDetailsDrawer"

            property var accountState: null
            property string localPath: ""
            property int page: 0

            width: trayWindow.width - trayWindow.headerHeight
            height: trayWindow.height
            edge: Qt.RightEdge
            modal: true

            Loader {
                anchors.fill: parent
                active: fileDetailsDrawer.visible && fileDetailsDrawer.localPath !== ""
                sourceComponent: FileDetailsView {
                    accountState: fileDetailsDrawer.accountState
                    localPath: fileDetailsDrawer.localPath
                    showCloseButton: true
                    onCloseButtonClicked: fileDetailsDrawer.close()
                    Component.onCompleted: showPage(fileDetailsDrawer.page)
                }
            }
        }
    }
}
