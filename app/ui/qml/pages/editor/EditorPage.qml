import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A configuration text edited in memory: YAML colours, line numbers with fold marks, undo and
// redo in the bar and a copy/paste menu on a secondary click or a long press. Nothing is
// loaded or kept: closing the page drops the text, without asking.
Item {
    id: page
    property string title: "编辑器"
    property string initialText: ""
    property string route: "/editor"
    property var argument
    property bool canGoBack: true
    readonly property alias editor: area
    readonly property alias menu: menu
    readonly property alias highlighter: highlighter
    readonly property alias frame: frame
    signal backRequested()

    objectName: "editorPage"
    implicitWidth: 390
    implicitHeight: 804
    Component.onCompleted: area.text = initialText

    PageFrame {
        id: frame
        anchors.fill: parent
        title: page.title
        canGoBack: page.canGoBack
        onBackRequested: page.backRequested()
        actions: [
            IconButton {
                objectName: "undoButton"
                iconName: "pages_undo"
                enabled: area.canUndo
                opacity: enabled ? 1 : 0.38
                onClicked: area.undo()
            },
            IconButton {
                objectName: "redoButton"
                iconName: "pages_redo"
                enabled: area.canRedo
                opacity: enabled ? 1 : 0.38
                onClicked: area.redo()
            }
        ]

        Rectangle {
            anchors.fill: parent
            color: EditorMenu.backgroundColor()

            Flickable {
                id: flick
                anchors.fill: parent
                contentWidth: width
                contentHeight: Math.max(area.implicitHeight, height)
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {
                    id: scrollBar
                    objectName: "editorScrollBar"
                    interactive: true
                    width: 8
                    padding: 0
                    background: null
                    contentItem: Rectangle {
                        implicitWidth: 8
                        radius: 2
                        color: scrollBar.pressed ? "#80000000" : "#4d000000"
                        opacity: scrollBar.size < 1 ? 1 : 0
                    }
                }

                // Line numbers, then a 20 px column of fold marks.
                Row {
                    id: gutter
                    objectName: "editorGutter"
                    x: 0
                    y: area.topPadding
                    readonly property var folds: EditorMenu.foldable(area.text)
                    Column {
                        Repeater {
                            model: area.lineCount
                            Label {
                                required property int index
                                width: numbers.width
                                height: area.lineHeight
                                horizontalAlignment: Text.AlignRight
                                verticalAlignment: Text.AlignVCenter
                                text: index + 1
                                font: area.font
                                color: "#9d9d9f"
                            }
                        }
                    }
                    Column {
                        Repeater {
                            model: area.lineCount
                            Label {
                                required property int index
                                width: 20
                                height: area.lineHeight
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                text: gutter.folds[index] === true ? "\u25BE" : ""
                                font.pixelSize: 12
                                color: "#9d9d9f"
                            }
                        }
                    }
                }
                TextMetrics { id: numbers; font: area.font; text: "" + Math.max(10, area.lineCount * 10) }

                TextArea {
                    id: area
                    objectName: "editorText"
                    readonly property real lineHeight: lineCount > 0 ? (contentHeight / lineCount) : font.pixelSize * 1.2
                    x: gutter.width + 4
                    width: flick.width - x - 8
                    font.family: "monospace"
                    font.pixelSize: 14
                    color: EditorMenu.textColor()
                    selectionColor: "#cfe1ff"
                    selectedTextColor: EditorMenu.textColor()
                    wrapMode: TextEdit.NoWrap
                    textFormat: TextEdit.PlainText
                    selectByMouse: true
                    persistentSelection: true
                    background: null
                    focus: true
                    Keys.onEscapePressed: page.backRequested()
                    // The menu shows what the selection allows and goes once an edit leaves
                    // nothing selected.
                    onTextChanged: menu.followEdit()
                    onSelectionStartChanged: menu.followEdit()
                    onSelectionEndChanged: menu.followEdit()

                    YamlHighlighter { id: highlighter; document: area.textDocument }

                    // Only the secondary button: the text area keeps every other press.
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.RightButton
                        cursorShape: Qt.IBeamCursor
                        onClicked: function (mouse) { menu.showAt(mouse.x, mouse.y) }
                    }
                    onPressAndHold: function (event) { menu.showAt(event.x, event.y) }
                }
            }
        }
    }

    Popup {
        id: menu
        objectName: "editorMenu"
        readonly property var entries: (area.text, EditorMenu.entries(area.selectionStart, area.selectionEnd, area.length))
        property bool justShown: false
        function showAt(x, y) {
            var p = area.mapToItem(page, x, y)
            menu.x = Math.max(4, Math.min(page.width - menu.implicitWidth - 4, p.x - menu.implicitWidth / 2))
            menu.y = Math.max(frame.y + 60, p.y - menu.implicitHeight - 8)
            justShown = true
            open()
            justShown = false
        }
        function followEdit() {
            if (opened && !justShown && area.selectionStart === area.selectionEnd) close()
        }
        function run(key) {
            if (key === "copy") area.copy()
            else if (key === "paste") area.paste()
            else if (key === "cut") area.cut()
            else if (key === "selectAll") area.selectAll()
            area.forceActiveFocus()
        }
        padding: 2
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        background: Rectangle { radius: 8; color: "#ffffff"; border.color: "#1f000000" }
        contentItem: Row {
            Repeater {
                model: menu.entries
                ToolButton {
                    required property string modelData
                    objectName: "menu:" + modelData
                    text: (Tr.revision, Tr.text(modelData))
                    font.pixelSize: 14
                    font.capitalization: Font.MixedCase
                    Material.foreground: "#383a42"
                    onClicked: menu.run(modelData)
                }
            }
        }
    }
}
