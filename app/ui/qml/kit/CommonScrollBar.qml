import QtQuick
import QtQuick.Controls
import Lunvo

// The list scroll bar: thumb and track always shown, 8 px thick, round, the thumb draggable.
ScrollBar {
    id: bar
    policy: ScrollBar.AsNeeded
    interactive: true
    minimumSize: 0.05
    contentItem: Rectangle {
        implicitWidth: 8
        implicitHeight: 8
        radius: 4
        color: Kit.alpha(Theme.onSurface, bar.pressed ? 0.5 : 0.3)
        opacity: bar.size < 1 ? 1 : 0
    }
    background: Rectangle {
        implicitWidth: 8
        radius: 4
        color: Kit.alpha(Theme.onSurface, 0.06)
        opacity: bar.size < 1 ? 1 : 0
    }
}
