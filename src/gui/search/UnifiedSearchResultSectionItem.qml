import QtQuick
import QtQuick.Controls

// The header of one provider's block of results.
Label {
    id: root

    required property string section

    text: section
    font.bold: true
    topPadding: 8
    bottomPadding: 4
    leftPadding: 8
    elide: Text.ElideRight
    Accessible.role: Accessible.Separator
    Accessible.name: qsTr("Search results section %1").arg(section)
}
