import QtQuick
import QtQuick.Controls
import Lunvo

// The connections the core carries now, refreshed about once a second while the screen is
// shown, narrowed by the search text and the chips; each row closes its connection, the app
// bar's button closes them all.
Item {
    id: view
    objectName: "connectionsView"
    implicitWidth: 390
    implicitHeight: 804

    readonly property var rows: feed.model

    ConnectionsFeed {
        id: feed
        active: view.visible
    }

    // The page's contributions to its frame; installed again after a new title (a change of
    // language) has made the frame forget them.
    function install() {
        frame.pageActions = [closeAllButton]
        frame.searchHandler = function (text) { feed.model.query = text }
        frame.keywordsHandler = function (keywords) { feed.model.keywords = keywords }
    }
    Component.onCompleted: install()

    IconButton {
        id: closeAllButton
        objectName: "closeAllConnections"
        iconName: "clear_all"
        onClicked: feed.model.closeAll()
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("connections"))
        onTitleChanged: Qt.callLater(view.install)

        ListView {
            id: list
            objectName: "connectionsList"
            anchors.fill: parent
            visible: !feed.model.empty
            model: feed.model
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            delegate: ConnectionItem {
                required property string connectionId
                width: list.width
                closable: true
                onKeywordPressed: function (keyword) { frame.addKeyword(keyword) }
                onCloseRequested: feed.model.closeConnection(connectionId)
            }
        }

        NullStatus {
            anchors.fill: parent
            visible: feed.model.empty
            text: (Tr.revision, Tr.text("nullConnectionsDesc"))
        }
    }
}
