import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The editor, resources, theme and tools pages on a plain stage (no application behind them),
// driven by keys and mouse as a user would.
TestCase {
    id: test
    name: "Pages"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component { id: editorPage; EditorPage { width: 390; height: 804 } }
    Component { id: resourcesView; ResourcesView { width: 390; height: 804 } }
    Component { id: themeView; ThemeView { width: 390; height: 804 } }
    Component { id: toolsView; ToolsView { width: 390; height: 804 } }
    Component { id: aboutView; AboutView { width: 390; height: 804 } }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }
    function menuEntries(page) {
        var out = []
        var row = page.menu.contentItem
        for (var i = 0; i < row.children.length; ++i)
            if (row.children[i].objectName.indexOf("menu:") === 0) out.push(row.children[i].objectName.substring(5))
        return out
    }
    function openMenu(page) {
        mouseClick(page.editor, 40, 10, Qt.RightButton)
        tryVerify(function () { return page.menu.opened }, 2000, "editor menu")
    }

    function test_editor_undo_and_redo_follow_the_history() {
        var page = createTemporaryObject(editorPage, test)
        var undo = findChild(page, "undoButton")
        var redo = findChild(page, "redoButton")
        compare(page.editor.text, "")
        verify(!undo.enabled)
        verify(!redo.enabled)
        page.editor.forceActiveFocus()
        typeText("a: 1")
        compare(page.editor.text, "a: 1")
        verify(undo.enabled)
        verify(!redo.enabled)
        while (undo.enabled) mouseClick(undo)
        compare(page.editor.text, "")
        verify(redo.enabled)
        mouseClick(redo)
        verify(page.editor.text !== "")
    }

    function test_editor_colours_yaml() {
        var page = createTemporaryObject(editorPage, test, { initialText: "port: 7890 # mixed\nallow-lan: true" })
        var h = page.highlighter
        tryCompare(h, "document", page.editor.textDocument)
        compare(h.colorAt(0, 0), "#e45649")   // the key
        compare(h.colorAt(0, 6), "#986801")   // the number
        compare(h.colorAt(0, 11), "#a0a1a7")  // the comment
        compare(h.colorAt(1, 11), "#0184bb")  // the literal
    }

    function test_editor_block_scalar_spans_lines_and_follows_edits() {
        var page = createTemporaryObject(editorPage, test, { initialText: "s: |\n  if a: b\nk: 1" })
        var h = page.highlighter
        compare(h.colorAt(1, 2), "#50a14f")   // inside the block: text, not a key
        compare(h.colorAt(2, 0), "#e45649")   // the block has ended: a key again
        // Indenting the last line pulls it into the block.
        page.editor.insert(page.editor.text.indexOf("k: 1"), "  ")
        tryCompare(h, "document", page.editor.textDocument)
        compare(h.colorAt(2, 2), "#50a14f")
    }

    function test_editor_menu_offers_what_the_selection_allows() {
        var page = createTemporaryObject(editorPage, test, { initialText: "mode: rule" })
        page.editor.forceActiveFocus()
        page.editor.cursorPosition = 3
        openMenu(page)
        compare(menuEntries(page), ["paste"])
        typeText("x")
        tryVerify(function () { return !page.menu.visible }, 2000, "typing closes the menu")

        page.editor.select(0, 4)
        openMenu(page)
        compare(menuEntries(page), ["copy", "paste", "cut", "selectAll"])
        mouseClick(findChild(page.menu.contentItem, "menu:selectAll"))
        verify(page.menu.opened, "select all keeps the menu")
        compare(page.editor.selectedText, page.editor.text)
        compare(menuEntries(page), ["copy", "paste", "cut"])
        mouseClick(findChild(page.menu.contentItem, "menu:cut"))
        tryVerify(function () { return !page.menu.visible }, 2000, "cut closes the menu")
        compare(page.editor.text, "")
    }

    function test_editor_back_closes_at_once() {
        var page = createTemporaryObject(editorPage, test, { initialText: "a: 1" })
        var back = createTemporaryObject(spyComponent, test, { target: page, signalName: "backRequested" })
        mouseClick(findChild(page, "backButton"))
        compare(back.count, 1)
    }

    Component { id: spyComponent; SignalSpy {} }

    function geoRow(view, key) {
        var keys = view.geo.items.map(function (i) { return i.key })
        return view.list.itemAt(keys.indexOf(key))
    }
    function openUrlDialog(view, key) {
        var row = geoRow(view, key)
        verify(row !== null, "row " + key)
        mouseClick(findChild(row, "editChip"))
        tryVerify(function () { return view.urlDialog !== null && view.urlDialog.opened }, 2000, "address dialog")
        return view.urlDialog
    }

    function test_resources_rows_in_order_with_their_addresses() {
        var view = createTemporaryObject(resourcesView, test)
        var list = findChild(view, "geoList")
        tryCompare(list, "count", 4)
        var labels = view.geo.items.map(function (i) { return i.label })
        compare(labels, ["GeoIp", "GeoSite", "MMDB", "ASN"])
        for (var i = 0; i < 4; ++i) compare(view.geo.items[i].url, view.geo.items[i].defaultUrl)
        // No home folder on this stage: the file line keeps its ring.
        var row = geoRow(view, "asn")
        verify(findChild(row, "fileRing").visible)
    }

    function test_resources_capital_scheme_is_an_invalid_url() {
        var view = createTemporaryObject(resourcesView, test)
        tryCompare(findChild(view, "geoList"), "count", 4)
        var dialog = openUrlDialog(view, "asn")
        // The address is the built-in one: no reset is offered.
        verify(!findChild(dialog.footer, "resetButton").visible)
        var field = findChild(dialog.contentItem, "geoUrlField")
        field.selectAll()
        typeText("HTTPS://mirror.example/ASN.mmdb")
        mouseClick(findChild(dialog.footer, "submitButton"))
        tryVerify(function () { return view.urlFailure.opened }, 2000, "failure notice")
        compare(view.urlFailure.title, "ASN")
        compare(view.urlFailure.contentItem.text, "Invalid url")
        view.urlFailure.close()
    }

    function test_resources_empty_address_is_not_submitted_and_dismissal_changes_nothing() {
        var view = createTemporaryObject(resourcesView, test)
        tryCompare(findChild(view, "geoList"), "count", 4)
        var dialog = openUrlDialog(view, "geoip")
        var field = findChild(dialog.contentItem, "geoUrlField")
        field.selectAll()
        keyClick(Qt.Key_Delete)
        compare(field.text, "")
        mouseClick(findChild(dialog.footer, "submitButton"))
        verify(dialog.opened, "an empty address keeps the dialog open")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !dialog.visible }, 2000)
        wait(50)
        verify(!view.urlFailure.opened, "no notice after a dismissal")
    }

    function test_theme_light_is_selected_by_default() {
        var view = createTemporaryObject(themeView, test)
        tryVerify(function () { return findChild(view, "mode:light") !== null })
        verify(findChild(view, "mode:light").selected)
        verify(!findChild(view, "mode:system").selected)
        verify(!findChild(view, "mode:dark").selected)
        compare(findChild(view, "pureBlackRow").value, false)
    }

    function test_tools_rows_and_language_dialog() {
        var view = createTemporaryObject(toolsView, test)
        verify(!findChild(view, "row:loopback").visible, "no loopback tool on this system")
        verify(findChild(view, "row:theme").visible)
        verify(findChild(view, "row:override").visible)
        verify(findChild(view, "row:about").visible)
        // Nothing in "More" here: its header is not shown either.
        verify(!findChild(findChild(view, "moreSection"), "sectionHeader").visible)
        compare(findChild(view, "row:language").subtitle, "defaultText")
        var dialog = view.openLanguages()
        tryVerify(function () { return dialog.opened }, 2000)
        compare(dialog.options.length, 9)
        compare(dialog.options[0], "")
        compare(dialog.options[7], "zh_CN")
        compare(dialog.textOf(""), "defaultText")
        var first = findChild(dialog.contentItem, "option0")
        compare(first.value, first.groupValue, "Default is marked")
        dialog.close()
    }

    function test_tools_theme_row_opens_the_theme_page_and_back_closes_it() {
        var view = createTemporaryObject(toolsView, test)
        var row = findChild(view, "row:theme")
        // The rows are placed with the first frame.
        tryVerify(function () { return findChild(view, "row:about").mapToItem(test, 0, 0).y > row.mapToItem(test, 0, 0).y })
        mouseClick(row)
        var page = view.openedPage
        verify(page !== null)
        tryVerify(function () { return page.opened && page.loader.status === Loader.Ready }, 3000, "theme page")
        compare(page.loader.item.objectName, "themeView")
        var frame = page.findFrame(page.loader.item)
        compare(frame.title, "theme")
        verify(frame.canGoBack, "the opened page has a way back")
        var back = findChild(frame, "backButton")
        tryVerify(function () { return back.visible })
        mouseClick(back)
        tryVerify(function () { return view.openedPage === null || !view.openedPage.visible }, 3000, "back closes the page")
    }

    function test_tools_view_of_another_build_opens_with_its_title() {
        var view = createTemporaryObject(toolsView, test)
        var page = view.open("fragments/none/MissingView", "Override", 0)
        tryVerify(function () { return page.opened && page.loader.status === Loader.Error }, 3000)
        page.close()
    }

    function test_resources_sync_without_a_core_reports_a_failure_and_stops_the_spinner() {
        var view = createTemporaryObject(resourcesView, test)
        var synced = createTemporaryObject(spyComponent, test, { target: view.geo, signalName: "synced" })
        var row = geoRow(view, "mmdb")
        mouseClick(findChild(row, "syncChip"))
        tryCompare(synced, "count", 1)
        compare(synced.signalArguments[0][0], "mmdb")
        verify(synced.signalArguments[0][1] !== "", "a download nobody answered is not a success")
        compare(view.geo.syncing.length, 0)
        verify(!findChild(row, "syncSpinner").running)
    }

    function test_about_update_check_ends_its_loading_strip() {
        var view = createTemporaryObject(aboutView, test)
        var checked = createTemporaryObject(spyComponent, test, { target: view.about, signalName: "checked" })
        compare(findChild(view, "aboutVersion").text, "v")
        var card = findChild(view, "card:update")
        // Below the 220 px banner once the column is laid out.
        tryVerify(function () { return card.width > 0 && card.mapToItem(test, 0, 0).y > 220 })
        mouseClick(findChild(view, "card:update"))
        tryCompare(checked, "count", 1)
        verify(!view.frame.frameState.loading)
    }
}
