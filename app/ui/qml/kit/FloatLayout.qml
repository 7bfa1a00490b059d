import QtQuick
import Lunvo

// Content centred with a floating element in the bottom-right corner, 16 px from the edges.
Item {
    id: layout
    property Item floating: null
    default property alias content: contentArea.data
    Item { id: contentArea; anchors.fill: parent }
    onFloatingChanged: if (floating) {
        floating.parent = layout
        floating.anchors.right = layout.right
        floating.anchors.bottom = layout.bottom
        floating.anchors.margins = 16
        floating.z = 1
    }
}
