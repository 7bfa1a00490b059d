import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The e-mail code's send button beside its field: the countdown greys it.
Button {
    property bool countingDown: false
    property bool busy: false
    objectName: "sendCodeButton"
    height: 48
    enabled: !countingDown && !busy
    flat: false
    font.pixelSize: 13
}
