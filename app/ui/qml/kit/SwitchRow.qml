import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A row with a trailing switch showing `value`. A tap on the row or a flip of the switch
// emits `switched(!value)`; the owner stores the value and passes it back.
SettingsRow {
    id: row
    property bool value: false
    signal switched(bool value)

    objectName: "switchRow"
    onTapped: row.switched(!row.value)
    trailing: Component {
        Switch {
            objectName: "rowSwitch"
            checked: row.value
            Material.accent: Theme.primary
            // The switch shows the owner's value, never one of its own.
            onToggled: { var next = checked; checked = Qt.binding(function () { return row.value }); row.switched(next) }
        }
    }
}
