import QtQuick
import QtQuick.Controls
import Lunvo

// A row that offers a choice: the tap opens the options dialog titled `dialogTitle` with
// `options`, the current `value` and `textOf`, and emits `changed(option)`, or
// `changed(null)` when the dialog was dismissed.
SettingsRow {
    id: row
    property string dialogTitle: title
    property var options: []
    property var value: null
    property var textOf: function (option) { return String(option) }
    property var dialog: null
    signal changed(var value)

    objectName: "optionsRow"
    subtitle: value === null || value === undefined ? "" : textOf(value)
    onTapped: openDialog()

    function openDialog() {
        dialog = dialogComponent.createObject(row, {
            title: row.dialogTitle, options: row.options, value: row.value, textOf: row.textOf,
            destroyOnDone: true })
        dialog.done.connect(function (result) {
            row.dialog = null
            row.changed(result === undefined ? null : result)
        })
        dialog.open()
    }

    Component { id: dialogComponent; OptionsDialog {} }
}
