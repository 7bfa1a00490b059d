import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The editor of a list of texts, or of key/value entries ({key, value}) with `keyValue`.
// It keeps no copy: every add, edit, delete or move emits `changed(newList)` and the owner
// passes the new list back as `items`. The add button and a press on a card open the add
// dialog titled `title` (fields "Key"/"Value", each not empty); the delete button removes the
// item at once. `valueCheck` names a kit check every entry must also pass. With
// `reorderable`, a card's handle drags it to another place.
Item {
    id: editor
    property string title: ""
    property var items: []
    property bool keyValue: false
    property bool reorderable: false
    property string valueCheck: ""
    property var dialog: null
    signal changed(var items)

    function titleOf(item) { return String(keyValue ? item.key : item) }
    function subtitleOf(item) { return keyValue ? String(item.value) : "" }

    // Add (no edited item) or edit, through the add dialog.
    function edit(edited) {
        var editing = edited !== undefined && edited !== null
        dialog = addComponent.createObject(editor, {
            title: editor.title, hasKey: editor.keyValue, destroyOnDone: true, valueCheck: editor.valueCheck,
            keyText: editing && editor.keyValue ? edited.key : "",
            valueText: editing ? (editor.keyValue ? edited.value : edited) : "" })
        dialog.done.connect(function (result) {
            editor.dialog = null
            if (result === null || result === undefined) return
            editor.changed(editing ? Kit.listEdit(editor.items, edited, result) : Kit.listAdd(editor.items, result))
        })
        dialog.open()
    }
    function remove(item) { editor.changed(Kit.listRemove(editor.items, item)) }
    function move(from, to) { if (from !== to) editor.changed(Kit.listMove(editor.items, from, to)) }

    objectName: "listEditor"

    NullStatus {
        anchors.centerIn: parent
        visible: editor.items.length === 0
        text: (Tr.revision, Tr.text("noData"))
    }

    ListView {
        id: list
        objectName: "editorList"
        anchors.fill: parent
        visible: editor.items.length > 0
        clip: true
        spacing: 8
        topMargin: 8
        // Room at the end, so the add button never covers the last card.
        bottomMargin: 88
        boundsBehavior: Flickable.StopAtBounds
        model: editor.items
        ScrollBar.vertical: CommonScrollBar {}
        delegate: CommonCard {
            id: card
            required property var modelData
            required property int index
            objectName: "itemCard" + index
            x: 16
            width: list.width - 32
            type: "filled"
            pressable: true
            onActivated: editor.edit(modelData)
            SettingsRow {
                width: card.width
                tappable: false
                background: null
                title: editor.titleOf(card.modelData)
                subtitle: editor.subtitleOf(card.modelData)
                leading: editor.reorderable ? handleComponent : null
                trailing: Component {
                    IconButton {
                        objectName: "deleteButton"
                        iconName: "delete"
                        onClicked: editor.remove(card.modelData)
                    }
                }
            }
            Component {
                id: handleComponent
                IconImage {
                    objectName: "dragHandle"
                    color: Theme.onSurfaceVariant
                    width: 24
                    height: 24
                    sourceSize: Qt.size(24, 24)
                    source: "qrc:/lunvo/icons/kit_drag.svg"
                    opacity: 0.6
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -8
                        preventStealing: true
                        onReleased: function (mouse) {
                            var p = mapToItem(list.contentItem, mouse.x, mouse.y)
                            var to = list.indexAt(list.width / 2, p.y)
                            if (to < 0) to = p.y < 0 ? 0 : editor.items.length - 1
                            editor.move(card.index, to)
                        }
                    }
                }
            }
        }
    }

    RoundButton {
        objectName: "addButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: 56
        height: 56
        radius: 16
        icon.source: "qrc:/lunvo/icons/kit_add.svg"
        icon.color: Theme.onPrimaryContainer
        Material.background: Theme.primaryContainer
        Material.elevation: 3
        onClicked: editor.edit(null)
    }

    Component { id: addComponent; AddDialog {} }
}
