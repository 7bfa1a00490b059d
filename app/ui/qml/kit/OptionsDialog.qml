import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// One choice among `options`: one radio row per option, in order, labelled by `textOf`;
// choosing a row (also the current one) answers its option; no buttons.
KitDialog {
    id: dialog
    property var options: []
    property var value: null
    property var textOf: function (option) { return String(option) }

    objectName: "optionsDialog"
    implicitWidth: 250 + leftPadding + rightPadding
    contentItem: Column {
        width: 250
        Repeater {
            model: dialog.options
            RadioRow {
                required property var modelData
                required property int index
                objectName: "option" + index
                width: 250
                title: dialog.textOf(modelData)
                value: modelData
                groupValue: dialog.value
                onSelected: function (option) { dialog.finish(option) }
            }
        }
    }
}
