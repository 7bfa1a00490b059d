import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The error banner of the account forms: the text centred in dark red on a light red box.
Rectangle {
    id: banner
    property string text: ""
    visible: text !== ""
    width: parent ? parent.width : 300
    height: visible ? label.implicitHeight + 24 : 0
    radius: 8
    color: "#ffebee"
    border.color: "#ef9a9a"
    Label {
        id: label
        objectName: "bannerText"
        anchors.fill: parent
        anchors.margins: 12
        text: banner.text
        color: "#b71c1c"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
