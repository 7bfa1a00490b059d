import QtQuick
import QtQuick.Controls
import Lunvo

// The connections the core reported as they opened, newest at the top, following the request
// list at most about three times a second; the same search and chips as the connections
// screen. The list opens where the last scroll ended, or at the newest requests.
Item {
    id: view
    objectName: "requestsView"
    implicitWidth: 390
    implicitHeight: 804

    readonly property var rows: feed.model

    RequestsFeed { id: feed }

    function install() {
        frame.pageActions = []
        frame.searchHandler = function (text) { feed.model.query = text }
        frame.keywordsHandler = function (keywords) { feed.model.keywords = keywords }
    }
    Component.onCompleted: {
        install()
        Qt.callLater(function () { list.contentY = list.originY + feed.savedOffset })
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("requests"))
        onTitleChanged: Qt.callLater(view.install)

        ListView {
            id: list
            objectName: "requestsList"
            anchors.fill: parent
            visible: !feed.model.empty
            model: feed.model
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            onMovementEnded: feed.savedOffset = contentY - originY
            delegate: ConnectionItem {
                width: list.width
                onKeywordPressed: function (keyword) { frame.addKeyword(keyword) }
            }
        }

        NullStatus {
            anchors.fill: parent
            visible: feed.model.empty
            text: (Tr.revision, Tr.text("nullRequestsDesc"))
        }
    }
}
