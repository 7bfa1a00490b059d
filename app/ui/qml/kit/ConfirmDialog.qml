import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A question with Cancel and Confirm: answers true for Confirm, false for Cancel, null when
// dismissed. The reset confirmation is this dialog titled "reset" with the text "resetTip".
KitDialog {
    id: dialog
    property string text: ""
    property string confirmText: (Tr.revision, Tr.text("confirm"))
    property string cancelText: (Tr.revision, Tr.text("cancel"))

    objectName: "confirmDialog"
    width: Math.min(parent ? parent.width - 48 : 340, 340)
    contentItem: Label {
        objectName: "confirmText"
        text: dialog.text
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
    }
    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 12
        spacing: 4
        Button {
            objectName: "confirmButton"
            flat: true
            text: dialog.confirmText
            onClicked: dialog.finish(true)
        }
        Button {
            objectName: "cancelButton"
            flat: true
            text: dialog.cancelText
            onClicked: dialog.finish(false)
        }
    }
}
