import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The page frame, the sheets and side pages, the cards.
TestCase {
    id: test
    name: "Frame"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component { id: frameComponent; PageFrame { width: 390; height: 600; title: "Logs" } }
    Component { id: sheetComponent; Sheet { title: "Group"; Label { text: "content" } } }
    Component { id: openRow; OpenRow { width: 390; title: "General"; page: Component { Label { text: "inside" } } } }
    Component { id: cardComponent; CommonCard { width: 200; height: 80 } }
    Component { id: spy; SignalSpy {} }
    Component { id: noticeComponent; MessageNotice { text: "Enable failed"; iconName: "error" } }

    function makeSpy(target, signalName) {
        return createTemporaryObject(spy, test, { target: target, signalName: signalName })
    }

    function test_search_close_twice_and_back_arrow() {
        var frame = createTemporaryObject(frameComponent, test)
        verify(!findChild(frame, "searchButton").visible)
        var searched = []
        frame.searchHandler = function (text) { searched.push(text) }
        var button = findChild(frame, "searchButton")
        verify(button.visible)
        mouseClick(button)
        verify(frame.frameState.searching)
        keyClick("a")
        keyClick("b")
        compare(searched, ["a", "ab"])
        mouseClick(findChild(frame, "searchClose"))
        compare(searched, ["a", "ab", ""])
        verify(frame.frameState.searching)
        mouseClick(findChild(frame, "searchClose"))
        verify(!frame.frameState.searching)
        compare(searched.length, 3)

        mouseClick(findChild(frame, "searchButton"))
        keyClick("x")
        searched = []
        mouseClick(findChild(frame, "searchBack"))
        compare(searched, [""])
        verify(!frame.frameState.searching)
    }

    function test_keywords_and_new_title() {
        var frame = createTemporaryObject(frameComponent, test)
        var heard = []
        frame.keywordsHandler = function (k) { heard.push(k) }
        frame.addKeyword("github.com")
        frame.addKeyword("github.com")
        tryCompare(heard, "length", 1)
        wait(20)
        compare(heard.length, 1)
        var chip = findChild(frame, "chip:github.com")
        verify(chip)
        mouseClick(findChild(chip, "chipDelete"))
        tryCompare(heard, "length", 2)
        compare(heard[1], [])

        frame.searchHandler = function () {}
        frame.addKeyword("k")
        frame.frameState.startSearching()
        frame.title = "Requests"
        verify(!frame.frameState.searching)
        verify(!findChild(frame, "searchButton").visible)
        compare(frame.frameState.keywords, [])
        compare(frame.keywordsHandler, null)
    }

    function test_failed_task_hides_strip_and_shows_tip() {
        var frame = createTemporaryObject(frameComponent, test)
        var result = frame.run(function () { throw new Error("no route") })
        compare(result, null)
        verify(!findChild(frame, "progressStrip").visible)
        tryVerify(function () { return frame.failure.opened })
        compare(frame.failure.title, "tip")
        compare(frame.failure.contentItem.text, "no route")
        frame.failure.close()
        tryVerify(function () { return !frame.failure.visible })
        compare(frame.run(function () { return 42 }, "checkUpdate"), 42)
    }

    function test_status_views() {
        var frame = createTemporaryObject(frameComponent, test)
        frame.status = "empty"
        var empty = findChild(frame, "statusEmpty")
        verify(empty.visible)
        compare(empty.text, "No data")
        verify(!findChild(frame, "frameBody").visible)
        frame.status = "error"
        var retried = makeSpy(frame, "retryRequested")
        mouseClick(findChild(frame, "statusRetry"))
        compare(retried.count, 1)
        frame.status = "loading"
        verify(findChild(frame, "statusLoading").visible)
    }

    Component {
        id: withHandler
        PageFrame {
            width: 390; height: 600; title: "Connections"
            searchHandler: function () {}
            actions: [IconButton { objectName: "ownAction"; iconName: "add" }]
        }
    }

    function test_first_title_keeps_the_page_contributions() {
        var frame = createTemporaryObject(withHandler, test)
        verify(findChild(frame, "searchButton").visible)
        verify(findChild(frame, "ownAction").visible)
    }

    function test_back_button_and_actions() {
        var frame = createTemporaryObject(frameComponent, test, { canGoBack: true })
        var back = makeSpy(frame, "backRequested")
        mouseClick(findChild(frame, "backButton"))
        compare(back.count, 1)
    }

    function test_sheet_bottom_on_the_narrow_window() {
        var sheet = createTemporaryObject(sheetComponent, test, { viewWidth: 600 })
        var done = makeSpy(sheet, "done")
        verify(sheet.bottom)
        sheet.show()
        tryCompare(sheet, "progress", 1)
        verify(!findChild(sheet.contentItem, "sheetTitle").visible)
        verify(findChild(sheet.contentItem, "dragHandle").visible)
        mouseClick(test, 195, 20)  // the barrier
        tryCompare(done, "count", 1)
        compare(done.signalArguments[0][0], null)
    }

    function test_sheet_side_when_wider() {
        var sheet = createTemporaryObject(sheetComponent, test, { viewWidth: 601 })
        verify(!sheet.bottom)
        sheet.show()
        tryCompare(sheet, "progress", 1)
        var panel = findChild(sheet.contentItem, "sheetPanel")
        compare(panel.width, 320)
        compare(panel.x + panel.width, test.width)
        compare(findChild(sheet.contentItem, "sheetTitle").text, "Group")
        var done = makeSpy(sheet, "done")
        mouseClick(findChild(sheet.contentItem, "sheetClose"))
        tryCompare(done, "count", 1)
        sheet.sheetWidth = 380
        sheet.show()
        tryCompare(sheet, "progress", 1)
        compare(panel.width, 380)
    }

    function test_open_row_grows_into_a_page_and_back() {
        var row = createTemporaryObject(openRow, test)
        var closed = makeSpy(row, "closed")
        mouseClick(row)
        verify(row.sidePage !== null)
        var page = row.sidePage
        verify(page.fullWindow)
        tryCompare(page, "progress", 1)
        compare(page.frame.title, "General")
        verify(!findChild(page.contentItem, "sidePageClose").visible)
        mouseClick(findChild(page.frame, "backButton"))
        tryCompare(closed, "count", 1)
    }

    function test_side_page_when_wider_has_a_close_button() {
        var row = createTemporaryObject(openRow, test)
        row.open()
        var page = row.sidePage
        page.viewWidth = 700
        tryCompare(page, "progress", 1)
        verify(!page.fullWindow)
        var close = findChild(page.contentItem, "sidePageClose")
        verify(close.visible)
        // No width given: 300.
        compare(page.frame.width, 300)
        var closed = makeSpy(row, "closed")
        mouseClick(close)
        tryCompare(closed, "count", 1)
    }

    function test_notice_is_red_for_errors_and_leaves_by_itself() {
        var notice = createTemporaryObject(noticeComponent, test)
        notice.open()
        tryVerify(function () { return notice.opened })
        compare(String(findChild(notice.contentItem, "noticeIcon").color), "#f44336")
        mouseClick(test, 5, 5)  // its barrier does not dismiss it
        verify(notice.visible)
        tryVerify(function () { return !notice.visible }, 3000)
        notice.iconName = "check_circle"
        compare(String(findChild(notice.contentItem, "noticeIcon").color), Theme.primary)
    }

    function test_card_press_and_colours() {
        var card = createTemporaryObject(cardComponent, test)
        var activated = makeSpy(card, "activated")
        mouseClick(card)
        compare(activated.count, 0)  // nothing to do: not pressable
        card.pressable = true
        mouseClick(card)
        compare(activated.count, 1)
        card.type = "filled"
        compare(String(card.backgroundColor), Theme.surfaceContainer)
        card.selected = true
        compare(String(card.backgroundColor), Theme.secondaryContainer)
        mouseMove(card, 10, 10)
        tryVerify(function () { return card.hovered })
        compare(String(card.borderColor), Kit.alpha(Theme.primary, 0.8))
    }
}
