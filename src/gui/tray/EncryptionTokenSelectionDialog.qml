import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import com.corvane.desktopclient

// Lets the user choose the certificate of a hardware token whose key encrypts the account's folder
// keys. Choosing writes the account's certificate fingerprint through the selector.
ApplicationWindow {
    id: root

    required property ClientSideEncryptionTokenSelector tokenSelector
    property string chosenFingerprint: ""

    // The window is done: hidden at once, deleted by WindowDisposal.
    function dispose() {
        root.hide()
        WindowDisposal.dispose(root)
    }

    title: qsTr("Choose the certificate of your hardware token")
    flags: Qt.Dialog
    width: 560
    height: 420
    minimumWidth: 420
    minimumHeight: 300

    onClosing: dispose()
    Component.onCompleted: tokenSelector.searchForCertificates()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Label {
            Layout.fillWidth: true
            text: qsTr("The private key of the certificate stays on the token. End-to-end encryption of this account works only while the token is connected.")
            wrapMode: Text.Wrap
        }

        ListView {
            id: certificateList
            objectName: "certificateList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: root.tokenSelector.discoveredCertificates
            ScrollBar.vertical: ScrollBar {}

            delegate: ItemDelegate {
                id: certificateDelegate
                required property var modelData
                readonly property string fingerprint: modelData.sha256Fingerprint

                width: ListView.view.width
                highlighted: root.chosenFingerprint === fingerprint
                onClicked: root.chosenFingerprint = fingerprint

                contentItem: ColumnLayout {
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: certificateDelegate.modelData.subject
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Issued by %1, on token \"%2\"").arg(certificateDelegate.modelData.issuer)
                                                                 .arg(certificateDelegate.modelData.tokenLabel)
                        elide: Text.ElideRight
                    }
                    Label {
                        Layout.fillWidth: true
                        text: (certificateDelegate.modelData.isValid ? qsTr("Valid from %1 to %2") : qsTr("Not valid now: valid from %1 to %2"))
                              .arg(certificateDelegate.modelData.validFrom.toLocaleDateString(Qt.locale(), Locale.ShortFormat))
                              .arg(certificateDelegate.modelData.validUntil.toLocaleDateString(Qt.locale(), Locale.ShortFormat))
                        color: certificateDelegate.modelData.isValid ? palette.windowText : "#c0392b"
                    }
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("SHA-256: %1").arg(certificateDelegate.fingerprint)
                        font.family: "monospace"
                        font.pixelSize: 11
                        elide: Text.ElideMiddle
                    }
                }
            }

            Label {
                anchors.centerIn: parent
                width: parent.width - 24
                visible: certificateList.count === 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.tokenSelector.isSearching ? qsTr("Searching the hardware tokens…")
                                                     : root.tokenSelector.errorString
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Button {
                text: qsTr("Search again")
                enabled: !root.tokenSelector.isSearching
                onClicked: {
                    root.chosenFingerprint = ""
                    root.tokenSelector.searchForCertificates()
                }
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                text: qsTr("Cancel")
                onClicked: root.dispose()
            }
            Button {
                objectName: "useCertificateButton"
                text: qsTr("Use this certificate")
                enabled: root.chosenFingerprint !== ""
                highlighted: true
                onClicked: {
                    if (root.tokenSelector.selectCertificate(root.chosenFingerprint))
                        root.dispose()
                }
            }
        }
    }
}
