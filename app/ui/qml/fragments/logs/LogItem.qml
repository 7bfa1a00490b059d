import QtQuick
import QtQuick.Controls
import Lunvo

// One log line: its text (selectable), the time it was logged in the primary colour, and its
// level as a chip that passes the level name to `levelPressed`.
Item {
    id: item
    required property string payload
    required property string dateTime
    required property string level
    signal levelPressed(string level)

    implicitWidth: 390
    implicitHeight: column.implicitHeight + 24

    Column {
        id: column
        x: 16
        y: 12
        width: item.width - 32
        TextEdit {
            objectName: "logPayload"
            width: parent.width
            text: item.payload
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            font.pixelSize: 16
            color: Theme.onSurface
            selectionColor: Kit.alpha(Theme.primary, 0.3)
            selectedTextColor: Theme.onSurface
        }
        Item { width: 1; height: 4 }
        TextEdit {
            objectName: "logDateTime"
            width: parent.width
            text: item.dateTime
            readOnly: true
            selectByMouse: true
            font.pixelSize: 12
            color: Theme.primary
            selectionColor: Kit.alpha(Theme.primary, 0.3)
        }
        Item { width: 1; height: 8 }
        CommonChip {
            label: item.level
            implicitHeight: 28
            onActivated: item.levelPressed(item.level)
        }
    }
}
