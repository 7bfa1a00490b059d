import QtQuick
import QtQuick.Controls
import Lunvo

// The empty-list text, centred, bold.
Label {
    objectName: "nullStatus"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.Wrap
    font.pixelSize: 16
    font.bold: true
    color: Theme.onSurface
}
