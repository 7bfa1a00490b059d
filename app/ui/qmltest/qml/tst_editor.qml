import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The list editor with an owner that stores every new list it is handed, as a page does.
TestCase {
    id: test
    name: "ListEditor"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component {
        id: owner
        Item {
            property alias editor: ed
            property var stored: []
            width: 390
            height: 600
            ListEditor {
                id: ed
                anchors.fill: parent
                title: "Nameserver"
                items: parent.stored
                onChanged: function (next) { parent.stored = next }
            }
        }
    }
    Component { id: spy; SignalSpy {} }

    function typeText(text) { for (var i = 0; i < text.length; ++i) keyClick(text[i]) }
    function openAdd(editor) {
        mouseClick(findChild(editor, "addButton"))
        tryVerify(function () { return editor.dialog !== null && editor.dialog.opened })
        return editor.dialog
    }
    function card(editor, index) {
        var list = findChild(editor, "editorList")
        list.forceLayout()
        return findChild(list, "itemCard" + index)
    }

    function test_add_checks_for_empty_then_appends() {
        var o = createTemporaryObject(owner, test, { stored: ["a", "b"] })
        var dialog = openAdd(o.editor)
        compare(dialog.title, "Nameserver")
        mouseClick(findChild(dialog.footer, "confirmButton"))
        var error = findChild(dialog.contentItem, "valueError")
        tryCompare(error, "text", "Cannot be empty")
        verify(dialog.visible)
        compare(o.stored, ["a", "b"])
        findChild(dialog.contentItem, "valueField").forceActiveFocus()
        typeText("a")
        mouseClick(findChild(dialog.footer, "confirmButton"))
        // A copy of an existing item is appended all the same.
        tryCompare(o, "stored", ["a", "b", "a"])
    }

    function test_edit_replaces_and_delete_removes_then_no_data() {
        var o = createTemporaryObject(owner, test, { stored: ["a", "b"] })
        var first = card(o.editor, 0)
        verify(first)
        mouseClick(first, first.width / 2, first.height / 2)
        tryVerify(function () { return o.editor.dialog !== null && o.editor.dialog.opened })
        var field = findChild(o.editor.dialog.contentItem, "valueField")
        compare(field.text, "a")
        field.selectAll()
        typeText("z")
        mouseClick(findChild(o.editor.dialog.footer, "confirmButton"))
        tryCompare(o, "stored", ["z", "b"])

        mouseClick(findChild(card(o.editor, 0), "deleteButton"))
        compare(o.stored, ["b"])
        verify(!findChild(o.editor, "nullStatus").visible)
        mouseClick(findChild(card(o.editor, 0), "deleteButton"))
        compare(o.stored, [])
        var empty = findChild(o.editor, "nullStatus")
        verify(empty.visible)
        compare(empty.text, "No data")
    }

    function test_dismissed_dialog_changes_nothing() {
        var o = createTemporaryObject(owner, test, { stored: ["a"] })
        var changed = createTemporaryObject(spy, test, { target: o.editor, signalName: "changed" })
        openAdd(o.editor)
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return o.editor.dialog === null })
        compare(changed.count, 0)
    }

    function test_key_value_entries_match_the_first_key() {
        var o = createTemporaryObject(owner, test, {
            stored: [{ key: "k", value: "1" }, { key: "k", value: "2" }] })
        o.editor.keyValue = true
        // Deleting the second entry removes the first with its key.
        mouseClick(findChild(card(o.editor, 1), "deleteButton"))
        compare(o.stored.length, 1)
        compare(o.stored[0].value, "2")

        var dialog = openAdd(o.editor)
        findChild(dialog.contentItem, "valueField").text = "v"
        mouseClick(findChild(dialog.footer, "confirmButton"))
        tryCompare(findChild(dialog.contentItem, "keyError"), "text", "Cannot be empty")
        findChild(dialog.contentItem, "keyField").text = "host"
        mouseClick(findChild(dialog.footer, "confirmButton"))
        tryVerify(function () { return o.stored.length === 2 })
        compare(o.stored[1].key, "host")
        compare(o.stored[1].value, "v")
    }

    function test_reorder_by_dragging_the_handle() {
        var o = createTemporaryObject(owner, test, { stored: ["a", "b", "c"] })
        o.editor.reorderable = true
        var handle = findChild(card(o.editor, 0), "dragHandle")
        verify(handle)
        var target = card(o.editor, 2)
        var p = target.mapToItem(handle, target.width / 2, target.height / 2)
        mousePress(handle, 12, 12)
        mouseMove(handle, 12, p.y / 2)
        mouseMove(handle, 12, p.y)
        mouseRelease(handle, 12, p.y)
        compare(o.stored, ["b", "c", "a"])
    }
}
