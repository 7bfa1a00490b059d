import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A new or edited list entry: a value field, and a key field first for key/value lists.
// Confirm checks both for being non-empty (the value also against `valueCheck`, a kit check
// name, when given) and shows the failure under the field; it answers the value text, or
// {key, value} for key/value lists.
KitDialog {
    id: dialog
    property bool hasKey: false
    property string keyLabel: (Tr.revision, Tr.text("key"))
    property string valueLabel: (Tr.revision, Tr.text("value"))
    property string keyText: ""
    property string valueText: ""
    property string valueCheck: ""

    function errorOf(text, check) {
        var c = Kit.check("notEmpty", text)
        if (c.ok && check) c = Kit.check(check, text)
        return c.ok ? "" : (c.key !== "" ? Tr.text(c.key) : c.text)
    }
    function confirm() {
        keyError.text = hasKey ? errorOf(keyField.text) : ""
        valueError.text = errorOf(valueField.text, valueCheck)
        if (keyError.text !== "" || valueError.text !== "")
            return
        finish(hasKey ? { key: keyField.text, value: valueField.text } : valueField.text)
    }

    objectName: "addDialog"
    Component.onCompleted: { keyField.text = keyText; valueField.text = valueText }
    onOpened: (hasKey ? keyField : valueField).forceActiveFocus()

    // The fields take the column's width, which the popup takes from the content's implicit
    // width: the dialog states its own, or both shrink to the placeholders.
    implicitWidth: 300 + leftPadding + rightPadding
    contentItem: Column {
        spacing: 16
        Column {
            visible: dialog.hasKey
            width: parent.width
            TextArea {
                id: keyField
                objectName: "keyField"
                width: parent.width
                placeholderText: dialog.keyLabel
                wrapMode: TextEdit.Wrap
                onTextChanged: keyError.text = ""
            }
            Label {
                id: keyError
                objectName: "keyError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
        }
        Column {
            width: parent.width
            TextArea {
                id: valueField
                objectName: "valueField"
                width: parent.width
                placeholderText: dialog.valueLabel
                wrapMode: TextEdit.Wrap
                onTextChanged: valueError.text = ""
            }
            Label {
                id: valueError
                objectName: "valueError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
        }
    }

    footer: Row {
        layoutDirection: Qt.RightToLeft
        padding: 12
        Button {
            objectName: "confirmButton"
            flat: true
            text: (Tr.revision, Tr.text("confirm"))
            onClicked: dialog.confirm()
        }
    }
}
