import QtQuick
import QtQuick.Controls
import Lunvo

// A row that asks for a text. The tap opens the input dialog titled `dialogTitle` with the
// current `value`, `suffixText` and `resetValue`. A dismissed dialog emits `changed(null)`.
// With a `check` ("port", "url", "keepAliveInterval", "hostPort", "cidr", "geoipCode"), a text
// that fails is not handed on: a notice titled `dialogTitle` shows the failure's text
// ("Invalid port", ...). Otherwise `changed(text)` carries the text exactly as typed.
SettingsRow {
    id: row
    property string dialogTitle: title
    property string value: ""
    property string suffixText: ""
    property var resetValue: null
    property string check: ""
    // The dialog while it is open, and the failure notice; for tests and screens alike.
    property var dialog: null
    readonly property alias failure: failureDialog
    signal changed(var value)

    objectName: "inputRow"
    subtitle: value
    onTapped: openDialog()

    function openDialog() {
        dialog = dialogComponent.createObject(row, {
            title: row.dialogTitle, value: row.value, suffixText: row.suffixText,
            resetValue: row.resetValue, destroyOnDone: true })
        dialog.done.connect(function (result) {
            row.dialog = null
            row.deliver(result)
        })
        dialog.open()
    }
    function deliver(result) {
        if (result === null || result === undefined) {
            row.changed(null)
            return
        }
        if (row.check !== "") {
            var c = Kit.check(row.check, result)
            if (!c.ok) {
                failureDialog.title = row.dialogTitle
                failureDialog.text = c.key !== "" ? Tr.text(c.key) : c.text
                failureDialog.open()
                return
            }
        }
        row.changed(result)
    }

    Component { id: dialogComponent; InputDialog {} }

    // The message a failed check shows; one Confirm button, as the application's notices.
    KitDialog {
        id: failureDialog
        property string text: ""
        objectName: "inputFailure"
        width: 300
        contentItem: Label {
            objectName: "failureText"
            text: failureDialog.text
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            Button {
                flat: true
                text: (Tr.revision, Tr.text("confirm"))
                onClicked: failureDialog.finish(true)
            }
        }
    }
}
