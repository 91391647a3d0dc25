import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

StackView {
    id: root

    property var accountState: null
    property string localPath: ""
    property bool showCloseButton: false
    property color accentColor: palette.highlight
    property bool backgroundsVisible: true
    readonly property string fileName: currentItem && currentItem.fileDetails ? currentItem.fileDetails.name : ""

    Accessible.name: qsTr("File details of %1").arg(fileName)

    signal closeButtonClicked()

    // 0: activity, 1: sharing (see FileDetailsPage.showPage).
    function showPage(page) {
        get(0).showPage(page)
    }

    initialItem: FileDetailsPage {
        accountState: root.accountState
        localPath: root.localPath
        showCloseButton: root.showCloseButton
        stackView: root
        onCloseButtonClicked: root.closeButtonClicked()
    }
}
