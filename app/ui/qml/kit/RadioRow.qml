import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// One option of a radio group: a leading 32 x 32 radio, checked while `value` is the group's
// value. A tap on the row or the radio emits `selected(value)`, also when it is already the
// group's value.
SettingsRow {
    id: row
    property var value: null
    property var groupValue: null
    signal selected(var value)

    objectName: "radioRow"
    onTapped: row.selected(row.value)
    leading: Component {
        RadioButton {
            objectName: "rowRadio"
            implicitWidth: 32
            implicitHeight: 32
            padding: 0
            checked: row.value === row.groupValue
            Material.accent: Theme.primary
            onClicked: { checked = Qt.binding(function () { return row.value === row.groupValue }); row.selected(row.value) }
        }
    }
}
