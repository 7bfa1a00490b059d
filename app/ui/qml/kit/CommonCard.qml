import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The card of dashboard tiles and list entries: radius 12, an optional header (`infoLabel`
// with `infoIcon`), the content below it. `type` is "plain" or "filled". A card is pressable
// only while `pressable` (the owner has something to do): then `pressed` fires on a click.
// Colours: selected: secondary container; filled: surface container; plain: surface. Border:
// primary when selected, on-surface at 15 % otherwise; while hovered or pressed, primary at
// 80 % (selected) or 60 %.
AbstractButton {
    id: card
    property string type: "plain"
    property bool selected: false
    property bool pressable: false
    property bool enterAnimated: false
    property string infoLabel: ""
    property string infoIcon: ""
    default property alias content: body.data
    signal activated()

    readonly property bool interacting: hovered || down || visualFocus
    readonly property color backgroundColor: selected ? Theme.secondaryContainer
                                           : type === "filled" ? Theme.surfaceContainer : Theme.surface
    readonly property color borderColor: interacting ? Kit.alpha(Theme.primary, selected ? 0.8 : 0.6)
                                       : selected ? Theme.primary : Kit.alpha(Theme.onSurface, 0.15)

    objectName: "commonCard"
    enabled: pressable
    hoverEnabled: pressable
    padding: 0
    implicitWidth: 358
    implicitHeight: column.implicitHeight
    onClicked: card.activated()

    // The entrance: fully opaque at 30 % of the eased progress, scale 0.7 to 1 over 300 ms.
    property real enterProgress: enterAnimated ? 0 : 1
    opacity: Math.min(1, enterProgress / 0.3)
    scale: 0.7 + 0.3 * enterProgress
    NumberAnimation on enterProgress {
        running: card.enterAnimated
        from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad
    }

    background: Rectangle {
        radius: 12
        color: card.backgroundColor
        border.width: 1
        border.color: card.borderColor
    }

    contentItem: Column {
        id: column
        InfoHeader {
            visible: card.infoLabel !== ""
            width: card.width
            label: card.infoLabel
            iconName: card.infoIcon
        }
        Item {
            id: body
            width: card.width
            implicitHeight: childrenRect.height
            height: implicitHeight
        }
    }
}
