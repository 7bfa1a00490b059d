import QtQuick
import QtQuick.Controls
import Lunvo

// One group's nodes as cards in one column, each eight times as wide as it is tall, 8 px
// apart. The view hands each scroll offset to the host's map and, when first shown, goes
// back to the stored one (never past its end; an offset of 0 does not move it).
ListView {
    id: list
    required property string groupName
    required property var proxies
    required property var groups
    property bool restored: false
    signal chosen()

    objectName: "groupView_" + groupName
    clip: true
    spacing: 8
    leftMargin: 16
    rightMargin: 16
    bottomMargin: 16
    boundsBehavior: Flickable.StopAtBounds
    model: proxies
    ScrollBar.vertical: CommonScrollBar {}

    function restore() {
        if (restored) return
        restored = true
        forceLayout()
        var to = groups.restoreOffset(groupName, Math.max(0, contentHeight + bottomMargin - height))
        if (to >= 0) contentY = originY + to
    }
    // After the first frame, once the cards are laid out.
    Timer { interval: 0; running: true; onTriggered: list.restore() }
    onContentYChanged: if (restored && visible) groups.setScrollOffset(groupName, contentY - originY)

    delegate: ProxyCard {
        width: list.width - list.leftMargin - list.rightMargin
        objectName: "card_" + name
        cardType: list.proxies.cardType
        computed: list.proxies.computed
        onTapped: if (list.proxies.select(index)) list.chosen()
        onTestRequested: list.proxies.testDelay(index)
    }
}
