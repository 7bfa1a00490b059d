import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The controller's and the state's message dialogs, one at a time in the order asked; each
// answer goes back to App with its id.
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

    Dialog {
        id: dialog
        property int dialogId: 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 340)
        modal: true
        closePolicy: Popup.NoAutoClose
        contentItem: Label {
            id: body
            wrapMode: Text.Wrap
            textFormat: Text.StyledText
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
