import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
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
            id: toggle
            objectName: "rowSwitch"
            checked: row.value
            indicator: SwitchIndicator {
                x: toggle.leftPadding + (toggle.availableWidth - width) / 2
                y: toggle.topPadding + (toggle.availableHeight - height) / 2
                control: toggle
                // The handle's shadow is a layer effect, which the software renderer does not
                // draw; with it the handle would not show at all.
                Material.elevation: 0
                // Without its shadow the style's off handle, near white, vanishes on a light
                // row: off, it takes the scheme's outline colour instead.
                handle.color: !toggle.enabled ? toggle.Material.switchDisabledHandleColor
                              : toggle.checked ? toggle.Material.switchCheckedHandleColor : Theme.outline
            }
            Material.accent: Theme.primary
            // The switch shows the owner's value, never one of its own.
            onToggled: { var next = checked; checked = Qt.binding(function () { return row.value }); row.switched(next) }
        }
    }
}
