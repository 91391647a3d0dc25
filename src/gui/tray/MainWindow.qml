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

    readonly property int borderWidth: Math.round(scale)

    // The menus, drawers and the error box are made on first use, and kept: most showings of the window
    // open none of them. Their files load then too, with the types only they use.
    property var accountMenu: null
    property var appsMenu: null
    property var foldersMenu: null
    property var userStatusDrawer: null
    property var fileDetailsDrawer: null
    property var errorDialog: null

    function made(popup, file, parentItem, properties) {
        if (popup)
            return popup
        const component = Qt.createComponent(file)
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return null
        }
        return component.createObject(parentItem, Object.assign({parent: parentItem}, properties || {}))
    }

    function closeIfMade(popup) {
        if (popup)
            popup.close()
    }

    function openFileDetails(accountState, localPath, page) {
        fileDetailsDrawer = made(fileDetailsDrawer, "FileDetailsDrawer.qml", panel, {trayWindow: trayWindow})
        fileDetailsDrawer.accountState = accountState
        fileDetailsDrawer.localPath = localPath
        fileDetailsDrawer.page = page
        fileDetailsDrawer.open()
    }

    function openUserStatus(row, statusMessageMode) {
        closeIfMade(accountMenu)
        userStatusDrawer = made(userStatusDrawer, "UserStatusDrawer.qml", panel, {trayWindow: trayWindow})
        userStatusDrawer.userIndex = row
        userStatusDrawer.statusMessageMode = statusMessageMode
        userStatusDrawer.open()
    }

    function toggleAccountMenu() {
        if (accountMenu && accountMenu.visible) {
            accountMenu.close()
            return
        }
        accountMenu = made(accountMenu, "AccountMenu.qml", panel, {trayWindow: trayWindow})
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
            trayWindow.errorDialog = trayWindow.made(trayWindow.errorDialog, "ErrorDialog.qml", panel)
            trayWindow.errorDialog.text = error
            trayWindow.errorDialog.open()
        }
        function onShowFileDetails(accountState, localPath, fileDetailsPage) {
            trayWindow.openFileDetails(accountState, localPath, fileDetailsPage)
        }
    }

    Rectangle {
        id: panel
        anchors.fill: parent
        // Escape that no control inside took closes the window.
        focus: true
        Keys.onEscapePressed: Systray.hideWindow()
        radius: Systray.useNormalWindow ? 0 : 10
        border.width: trayWindow.borderWidth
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
                        icon.source: visible ? "image://svgimage-custom-color/folder.svg/" + trayWindow.headerTextColor : ""
                        ToolTip.visible: hovered
                        ToolTip.text: hasGroupFolders ? qsTr("Open local or group folders") : qsTr("Open local folder")
                        Accessible.name: ToolTip.text
                        onClicked: {
                            if (!hasGroupFolders) {
                                UserModel.openCurrentAccountLocalFolder()
                                return
                            }
                            trayWindow.foldersMenu = trayWindow.made(trayWindow.foldersMenu, "FoldersMenu.qml", foldersButton,
                                                                     {trayWindow: trayWindow})
                            trayWindow.foldersMenu.popup()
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
                                trayWindow.appsMenu = trayWindow.made(trayWindow.appsMenu, "AppsMenu.qml", appsButton)
                                trayWindow.appsMenu.popup()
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
                    source: "SearchResults.qml"
                    onLoaded: {
                        active = true
                        item.searchModel = Qt.binding(() => trayWindow.searchModel)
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
}
