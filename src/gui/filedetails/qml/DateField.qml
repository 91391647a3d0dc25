import QtQuick
import QtQuick.Controls
import com.corvane.desktopclient

TextField {
    id: root

    property alias backend: backend
    property alias dateMsecs: backend.dateMsecs
    property alias minimumDateMsecs: backend.minimumDateMsecs
    property alias maximumDateMsecs: backend.maximumDateMsecs

    // The accepted date, in milliseconds since the epoch at UTC midnight.
    signal dateAccepted(double msecs)

    DateFieldBackend {
        id: backend
    }

    text: backend.dateString
    color: backend.validDate ? palette.text : "red"
    onTextEdited: backend.dateString = text
    onAccepted: if (backend.validDate) root.dateAccepted(backend.dateMsecs)
    onActiveFocusChanged: if (!activeFocus) text = Qt.binding(function() { return backend.dateString; })
}
