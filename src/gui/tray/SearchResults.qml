import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

// The tray window's search results, their placeholders and the search error, for the current account.
Item {
    id: root

    property var searchModel: null

    UnifiedSearchPlaceholderView {
        anchors.fill: parent
        visible: root.searchModel !== null && root.searchModel.searchTerm === ""
    }
    Label {
        objectName: "searchError"
        anchors.top: parent.top
        width: parent.width
        // In line with the search field above it.
        leftPadding: 8
        rightPadding: 8
        visible: root.searchModel !== null && root.searchModel.errorString !== ""
                 && !root.searchModel.isSearchInProgress && searchResultsList.count === 0
        text: visible ? root.searchModel.errorString : ""
        color: "red"
        wrapMode: Text.Wrap
    }
    UnifiedSearchResultItemSkeletonContainer {
        anchors.fill: parent
        visible: root.searchModel !== null && root.searchModel.searchTerm !== ""
                 && root.searchModel.isSearchInProgress && searchResultsList.count === 0
    }
    UnifiedSearchResultNothingFound {
        anchors.fill: parent
        visible: root.searchModel !== null && root.searchModel.searchTerm !== ""
                 && !root.searchModel.isSearchInProgress
                 && !root.searchModel.waitingForSearchTermEditEnd
                 && searchResultsList.count === 0 && root.searchModel.errorString === ""
        text: visible ? root.searchModel.searchTerm : ""
    }
    ListView {
        id: searchResultsList
        objectName: "searchResultsList"
        anchors.fill: parent
        clip: true
        visible: count > 0
        model: root.searchModel
        section.property: "providerName"
        section.delegate: UnifiedSearchResultSectionItem {}
        delegate: UnifiedSearchResultListItem {
            width: searchResultsList.width
            isSearchInProgress: root.searchModel.isSearchInProgress
            currentFetchMoreInProgressProviderId: root.searchModel.currentFetchMoreInProgressProviderId
            onResultClicked: (providerId, url) => root.searchModel.resultClicked(providerId, url)
            onFetchMoreTriggerClicked: (providerId) => root.searchModel.fetchMoreTriggerClicked(providerId)
        }
        WheelHandler {
            target: searchResultsList
            filterMouseEvents: true
        }
    }
}
