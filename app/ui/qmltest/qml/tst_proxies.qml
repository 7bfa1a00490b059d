import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The node card as a user meets it: what its delay area shows in each state, what a press on
// the card and on the delay does, and the mark of a fixed choice.
TestCase {
    id: test
    name: "ProxyCard"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component {
        id: card
        ProxyCard {
            width: 358
            index: 0
            name: "HK01"
            displayName: "HK01"
            delayState: "untested"
            delayText: ""
            delayColour: ""
            fixed: false
            selected: false
        }
    }
    Component { id: spy; SignalSpy {} }

    function makeCard(props) { return createTemporaryObject(card, test, props) }
    function makeSpy(target, signalName) {
        return createTemporaryObject(spy, test, { target: target, signalName: signalName })
    }

    function test_delay_area_data() {
        return [
            { tag: "untested", state: "untested", text: "", colour: "", bolt: true, spinner: false },
            { tag: "testing", state: "testing", text: "", colour: "", bolt: false, spinner: true },
            { tag: "timeout", state: "timeout", text: "Timeout", colour: "#f44336", bolt: false, spinner: false },
            { tag: "fast", state: "fast", text: "599 ms", colour: "#4caf50", bolt: false, spinner: false },
            { tag: "slow", state: "slow", text: "600 ms", colour: "#c57f0a", bolt: false, spinner: false },
        ]
    }
    function test_delay_area(data) {
        var c = makeCard({ delayState: data.state, delayText: data.text, delayColour: data.colour })
        compare(findChild(c, "delayTest").visible, data.bolt, "bolt button")
        compare(findChild(c, "delaySpinner").visible, data.spinner, "spinner")
        var label = findChild(c, "delayText")
        compare(label.visible, data.text !== "", "delay text")
        if (data.text !== "") {
            compare(label.text, data.text)
            verify(Qt.colorEqual(label.color, data.colour), "colour " + label.color)
            verify(label.width > 0 && label.height > 0, "the text has room")
        }
    }

    function test_press_on_the_delay_tests_the_press_on_the_card_chooses() {
        var c = makeCard({ delayState: "fast", delayText: "86 ms", delayColour: "#4caf50" })
        var tests = makeSpy(c, "testRequested")
        var taps = makeSpy(c, "tapped")
        mouseClick(findChild(c, "delayText"))
        compare(tests.count, 1)
        compare(taps.count, 0, "a press on the delay does not choose the node")
        mouseClick(c, 20, c.height / 2)
        compare(taps.count, 1)
        compare(tests.count, 1)

        var fresh = makeCard({})
        var freshTests = makeSpy(fresh, "testRequested")
        mouseClick(findChild(fresh, "delayTest"))
        compare(freshTests.count, 1, "the bolt of a never-tested node tests it")
    }

    function test_fixed_mark_data() {
        return [
            { tag: "computed_fixed", computed: true, fixed: true, shown: true },
            { tag: "computed_not_fixed", computed: true, fixed: false, shown: false },
            { tag: "select_group", computed: false, fixed: true, shown: false },
        ]
    }
    function test_fixed_mark(data) {
        var c = makeCard({ computed: data.computed, fixed: data.fixed, delayState: "fast", delayText: "86 ms",
                           delayColour: "#4caf50" })
        var mark = findChild(c, "fixedMark")
        compare(mark.visible, data.shown)
        if (data.shown) {
            var label = findChild(c, "delayText")
            var m = mark.mapToItem(c, 0, 0)
            var l = label.mapToItem(c, 0, 0)
            verify(l.x + label.width <= m.x, "the mark never covers the delay")
            compare(c.width - (m.x + mark.width), 8)
            compare(m.y, 8)
        }
    }

    function test_card_is_eight_times_as_wide_as_tall_and_names_wrap_by_card_type_data() {
        return [ { tag: "expand", type: "expand", lines: 2 }, { tag: "min", type: "min", lines: 1 } ]
    }
    function test_card_is_eight_times_as_wide_as_tall_and_names_wrap_by_card_type(data) {
        var longName = "Hong Kong IPLC premium line number 01 with a very long name that cannot fit in two lines of its card at all"
        var c = makeCard({ cardType: data.type, displayName: longName })
        var name = findChild(c, "cardName")
        compare(name.maximumLineCount, data.lines)
        verify(name.lineCount <= data.lines)
        verify(name.truncated, "a long name ends in an ellipsis")
        fuzzyCompare(c.height, c.width / 8, 0.5)
        verify(name.height <= c.height, "the name stays inside its card")
    }
}
