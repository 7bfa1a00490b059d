import QtQuick
import QtQuick.Controls
import Lunvo

// The in-memory log list, newest at the top, filtered by the search text and level chips;
// the app bar's button exports the whole list to a file. The list opens where the last
// scroll ended, or at the newest lines.
Item {
    id: view
    objectName: "logsView"
    implicitWidth: 390
    implicitHeight: 804

    readonly property var rows: feed.model

    LogsFeed { id: feed }

    function install() {
        frame.pageActions = [exportButton]
        frame.searchHandler = function (text) { feed.model.query = text }
        frame.keywordsHandler = function (keywords) { feed.model.keywords = keywords }
    }
    Component.onCompleted: {
        install()
        Qt.callLater(function () { list.contentY = list.originY + feed.savedOffset })
    }

    // Runs under the frame's progress strip; a failure is shown by the frame, titled
    // "Export logs"; a cancelled save dialog shows nothing.
    function exportLogs() {
        frame.run(function () {
            return new Promise(function (resolve, reject) {
                feed.exportLogs(function (result) {
                    if (result.error !== undefined) {
                        reject(result.error)
                        return
                    }
                    resolve(result.written)
                    if (result.written)
                        exported.open()
                })
            })
        }, Tr.text("exportLogs"))
    }

    IconButton {
        id: exportButton
        objectName: "exportLogs"
        iconName: "download"
        onClicked: view.exportLogs()
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("logs"))
        onTitleChanged: Qt.callLater(view.install)

        ListView {
            id: list
            objectName: "logsList"
            anchors.fill: parent
            visible: !feed.model.empty
            model: feed.model
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            onMovementEnded: feed.savedOffset = contentY - originY
            delegate: LogItem {
                width: list.width
                onLevelPressed: function (level) { frame.addKeyword(level) }
            }
        }

        NullStatus {
            anchors.fill: parent
            visible: feed.model.empty
            text: (Tr.revision, Tr.text("nullLogsDesc"))
        }
    }

    ConfirmDialog {
        id: exported
        objectName: "exportedDialog"
        title: (Tr.revision, Tr.text("tip"))
        text: (Tr.revision, Tr.text("exportSuccess"))
    }
}
