import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The controller's and the state's message dialogs, one at a time in the order asked; each
// answer goes back to App with its id. They are the kit's dialog, whose surface the software
// renderer draws (the style's own dialog paints it only through a shadow effect, which that
// renderer leaves out, so the message would lie straight over the page).
Item {
    id: host
    anchors.fill: parent
    property var queue: []

    function open(id, title, message, cancelable, confirmText, cancelText) {
        queue.push({ id: id, title: title, message: message, cancelable: cancelable,
                     confirmText: confirmText, cancelText: cancelText })
        if (!dialog.visible) next()
    }
    function next() {
        if (queue.length === 0) return
        var d = queue[0]
        dialog.dialogId = d.id
        dialog.title = d.title
        body.text = d.message
        cancelButton.visible = d.cancelable
        cancelButton.text = d.cancelText !== "" ? d.cancelText : Tr.text("cancel")
        confirmButton.text = d.confirmText !== "" ? d.confirmText : Tr.text("confirm")
        dialog.open()
    }
    function answer(confirmed) {
        var id = dialog.dialogId
        queue.shift()
        dialog.close()
        App.dialogClosed(id, confirmed)
        next()
    }

    KitDialog {
        id: dialog
        objectName: "messageDialog"
        property int dialogId: 0
        width: Math.min(parent ? parent.width - 48 : 340, 340)
        // Answered only by its buttons: a tap beside it or Escape would leave the asker waiting.
        closePolicy: Popup.NoAutoClose
        contentItem: Label {
            id: body
            objectName: "messageText"
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
            color: Theme.onSurfaceVariant
        }
        footer: DialogButtonBox {
            Button {
                id: cancelButton
                flat: true
                onClicked: host.answer(false)
            }
            Button {
                id: confirmButton
                flat: true
                onClicked: host.answer(true)
            }
        }
    }
}
