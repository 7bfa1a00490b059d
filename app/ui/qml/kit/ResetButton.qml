import QtQuick
import QtQuick.Controls
import Lunvo

// The reset action of a settings page's app bar: it asks first ("reset", "resetTip") and
// emits `confirmed` only after Confirm; Cancel and dismissal do nothing.
IconButton {
    id: button
    signal confirmed()
    property alias dialog: confirm
    objectName: "resetAction"
    iconName: "reset"
    onClicked: confirm.open()

    ConfirmDialog {
        id: confirm
        title: (Tr.revision, Tr.text("reset"))
        text: (Tr.revision, Tr.text("resetTip"))
        onDone: function (result) { if (result === true) button.confirmed() }
    }
}
