import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

TextField {
    id: root

    property alias accountState: shareeModel.accountState
    property alias shareItemIsFolder: shareeModel.shareItemIsFolder
    property alias shareeBlocklist: shareeModel.shareeBlocklist
    readonly property bool shareeSearchBusy: shareeModel.fetchOngoing

    // Values of the sharee type for the two rows of the global search.
    readonly property int lookupServerSearch: 999
    readonly property int lookupServerSearchResults: 1000

    signal shareeSelected(var sharee)
    signal searchFailed(string message)

    placeholderText: enabled ? qsTr("Search for users or groups…") : qsTr("Sharing is not available for this folder")
    Accessible.name: placeholderText
    rightPadding: 32

    ShareeModel {
        id: shareeModel
        objectName: "shareeModel"
        searchString: root.text
        onDisplayErrorMessage: (code, message) => root.searchFailed(message)
    }

    function updateSuggestions() {
        if (root.activeFocus && suggestions.count > 0)
            popup.open();
        else
            popup.close();
    }

    function choose(index) {
        const item = suggestions.itemAtIndex(index);
        if (!item)
            return;
        if (item.shareeType === lookupServerSearch) {
            shareeModel.searchGlobally();
            return;
        }
        if (item.shareeType === lookupServerSearchResults)
            return;
        root.shareeSelected(item.shareeValue);
        popup.close();
        root.clear();
    }

    onActiveFocusChanged: updateSuggestions()
    onTextChanged: updateSuggestions()

    Keys.onPressed: function(event) {
        if (!popup.opened) {
            if (event.key === Qt.Key_Down) {
                popup.open();
                event.accepted = true;
            }
            return;
        }
        if (event.key === Qt.Key_Escape) {
            popup.close();
            suggestions.currentIndex = -1;
        } else if (event.key === Qt.Key_Up) {
            suggestions.decrementCurrentIndex();
        } else if (event.key === Qt.Key_Down) {
            suggestions.incrementCurrentIndex();
        } else if (event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
            root.choose(suggestions.currentIndex);
        } else {
            return;
        }
        event.accepted = true;
    }

    CVBusyIndicator {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        running: shareeModel.fetchOngoing
        visible: running
    }

    ToolButton {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: root.text !== "" && !shareeModel.fetchOngoing
        text: "✕"
        onClicked: root.clear()
    }

    Popup {
        id: popup
        y: root.height
        width: root.width
        height: Math.min(200, suggestions.contentHeight + 2)
        padding: 1

        ListView {
            id: suggestions
            anchors.fill: parent
            clip: true
            model: shareeModel
            onCountChanged: root.updateSuggestions()
            delegate: ItemDelegate {
                readonly property int shareeType: model.type
                readonly property var shareeValue: model.sharee
                width: suggestions.width
                text: model.display
                icon.source: model.icon
                enabled: model.type !== root.lookupServerSearchResults
                highlighted: ListView.isCurrentItem
                onClicked: root.choose(index)
            }
        }
    }
}
