import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The one frame of every page: a 56 px app bar (back button, title, actions, or the search
// field while searching) with a progress strip at its bottom edge, the keyword chips, then
// the body; `status` shows loading / empty / error over the body instead of it.
//
// A page hands the frame `pageActions` (used instead of the frame's own `actions` when not
// empty), `searchHandler` (a function taking the search text: with it the bar has a search
// button) and `keywordsHandler` (a function taking the keyword list, called after each change
// of the chips). A new `title` forgets the previous page's contributions. `run(task, title)`
// runs a task under the progress strip (a function answering a value, or a promise-like object
// with then(ok, fail)); a failure shows a notice titled `title` (by default "tip").
Item {
    id: frame
    property string title: ""
    property bool canGoBack: false
    property list<Item> actions
    property list<Item> pageActions
    property var searchHandler: null
    property var keywordsHandler: null
    property string status: "ready"
    property string emptyText: (Tr.revision, Tr.text("noData"))
    property string errorText: (Tr.revision, Tr.text("loadingFailed"))
    default property alias body: bodyArea.data
    readonly property alias frameState: frameState
    readonly property alias failure: failureNotice
    signal backRequested()
    signal retryRequested()

    function addKeyword(keyword) { frameState.addKeyword(keyword) }
    // Back: first out of search mode, else to the page's owner.
    function back() { if (!frameState.exitSearching()) frame.backRequested() }
    function run(task, title) {
        frameState.beginTask()
        var fail = function (error) { frameState.endTask(false, String(error), title === undefined ? "" : title) }
        try {
            var result = task()
            if (result && typeof result.then === "function") {
                result.then(function () { frameState.endTask(true) }, fail)
                return
            }
            frameState.endTask(true)
            return result
        } catch (e) {
            fail(e && e.message !== undefined ? e.message : e)
            return null
        }
    }

    objectName: "pageFrame"
    implicitWidth: 390
    implicitHeight: 844
    Keys.onBackPressed: frame.back()
    Keys.onEscapePressed: frame.back()

    // Only a change of title after creation means a new page: the first title comes with the
    // page's own contributions, which must stay.
    property bool created: false
    Component.onCompleted: created = true
    onTitleChanged: {
        if (!created) return
        frameState.resetPage()
        pageActions = []
        searchHandler = null
        keywordsHandler = null
    }

    FrameState {
        id: frameState
        searchable: frame.searchHandler !== null && frame.searchHandler !== undefined
        onSearchRequested: function (text) { if (frame.searchHandler) frame.searchHandler(text) }
        onKeywordsUpdated: function (keywords) { if (frame.keywordsHandler) frame.keywordsHandler(keywords) }
        onTaskFailed: function (title, error) {
            failureNotice.title = title !== "" ? title : Tr.text("tip")
            failureNotice.text = error
            failureNotice.open()
        }
    }

    Rectangle {
        id: bar
        objectName: "appBar"
        width: parent.width
        height: 56
        z: 1
        color: frameState.searching ? (Theme.dark ? "#212121" : "#ffffff") : Theme.surface
        Behavior on color { ColorAnimation { duration: 300 } }

        Item {
            id: normalBar
            anchors.fill: parent
            opacity: frameState.searching ? 0 : 1
            visible: !frameState.searching || opacity > 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            IconButton {
                id: backButton
                objectName: "backButton"
                visible: frame.canGoBack
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                iconName: "back"
                iconColor: Theme.onSurface
                // Back points the way the page came from: rightwards in a mirrored layout.
                transform: Scale {
                    origin.x: backButton.width / 2
                    xScale: backButton.LayoutMirroring.enabled ? -1 : 1
                }
                onClicked: frame.back()
            }
            Label {
                objectName: "frameTitle"
                anchors.left: frame.canGoBack ? backButton.right : parent.left
                anchors.leftMargin: frame.canGoBack ? 4 : 16
                anchors.right: actionRow.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: frame.title
                font.pixelSize: 22
                color: Theme.onSurface
                elide: Text.ElideRight
            }
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                IconButton {
                    objectName: "searchButton"
                    visible: frameState.searchable
                    iconName: "search"
                    onClicked: { frameState.startSearching(); searchField.forceActiveFocus() }
                }
                Row {
                    spacing: 4
                    data: frame.pageActions.length > 0 ? frame.pageActions : frame.actions
                }
            }
        }

        Item {
            id: searchBar
            anchors.fill: parent
            opacity: frameState.searching ? 1 : 0
            visible: frameState.searching || opacity > 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            IconButton {
                id: searchBack
                objectName: "searchBack"
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                iconName: "back"
                iconColor: "#9e9e9e"
                onClicked: frameState.exitSearching()
            }
            TextField {
                id: searchField
                objectName: "searchField"
                anchors.left: searchBack.right
                anchors.right: clearButton.left
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: (Tr.revision, Tr.text("search"))
                font.pixelSize: 22
                background: null
                text: frameState.searchText
                onTextEdited: frameState.searchText = text
            }
            IconButton {
                id: clearButton
                objectName: "searchClose"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                iconColor: "#9e9e9e"
                onClicked: frameState.clearSearch()
            }
        }

        ProgressBar {
            objectName: "progressStrip"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            indeterminate: true
            visible: frameState.loading
            Material.accent: Theme.primary
        }
    }

    Flow {
        id: keywordRow
        objectName: "keywordRow"
        anchors.top: bar.bottom
        width: parent.width
        padding: frameState.keywords.length > 0 ? 16 : 0
        spacing: 8
        Repeater {
            model: frameState.keywords
            CommonChip {
                required property string modelData
                label: modelData
                deletable: true
                onDeleted: frameState.deleteKeyword(modelData)
            }
        }
    }

    Item {
        id: bodyArea
        objectName: "frameBody"
        anchors.top: keywordRow.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: frame.status === "ready"
        clip: true
    }
    StatusView {
        anchors.fill: bodyArea
        status: frame.status
        emptyText: frame.emptyText
        errorText: frame.errorText
        onRetry: frame.retryRequested()
    }

    KitDialog {
        id: failureNotice
        property string text: ""
        objectName: "frameFailure"
        width: 300
        contentItem: Label {
            objectName: "frameFailureText"
            text: failureNotice.text
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            Button { flat: true; text: (Tr.revision, Tr.text("confirm")); onClicked: failureNotice.finish(true) }
        }
    }
}
