import QtQuick
import QtQuick.Controls
import Lunvo

// A filled card holding one text, selectable, pressable.
CommonCard {
    id: card
    type: "filled"
    pressable: true
    implicitWidth: label.implicitWidth + 32
    Label {
        id: label
        x: 16
        topPadding: 12
        bottomPadding: 12
        text: card.text
        font.pixelSize: 14
        color: Theme.onSurface
    }
}
