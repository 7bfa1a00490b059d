import QtQuick
import QtQuick.Controls
import Lunvo

// One line of text, cut with an ellipsis; when cut, hovering shows the whole text above it.
// A text exactly as wide as the space is not cut and has no tooltip.
Label {
    id: label
    elide: Text.ElideRight
    maximumLineCount: 1
    readonly property bool cut: truncated
    HoverHandler { id: hover; enabled: label.cut }
    ToolTip.visible: label.cut && hover.hovered
    ToolTip.text: label.text
}
