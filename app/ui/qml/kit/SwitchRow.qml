import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A row with a trailing switch showing `checked`. A tap on the row or a flip of the switch
// emits `toggled(!checked)`; the owner stores the value and passes it back.
SettingsRow {
    id: row
    property bool checked: false
    signal toggled(bool value)

    objectName: "switchRow"
    onTapped: row.toggled(!row.checked)
    trailing: Component {
        Switch {
            objectName: "rowSwitch"
            checked: row.checked
            Material.accent: Theme.primary
            // The switch shows the owner's value, never one of its own.
            onToggled: { var next = checked; checked = Qt.binding(function () { return row.checked }); row.toggled(next) }
        }
    }
}
