import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The group list: a card per group with the current one selected; a press jumps to the group
// and closes the list, a group that has meanwhile gone does nothing and leaves it open.
TestCase {
    id: test
    name: "GroupList"
    width: 390
    height: 844
    when: windowShown
    visible: true

    // The groups model's face: rows with name and current, selectGroup answering whether the
    // group is still there.
    ListModel {
        id: fakeGroups
        property int currentIndex: 0
        property var asked: []
        property var gone: []
        function selectGroup(name) {
            asked.push(name)
            if (gone.indexOf(name) >= 0) return false
            for (var i = 0; i < count; ++i) if (get(i).name === name) currentIndex = i
            return true
        }
        ListElement { name: "Proxy"; current: true }
        ListElement { name: "Streaming"; current: false }
        ListElement { name: "Games"; current: false }
    }
    Component { id: sheetComponent; GroupListSheet { groups: fakeGroups; viewWidth: 390 } }
    Component { id: spy; SignalSpy {} }

    function open() {
        fakeGroups.asked = []
        fakeGroups.currentIndex = 0
        var sheet = createTemporaryObject(sheetComponent, test)
        sheet.show()
        tryVerify(function () { return sheet.opened })
        return sheet
    }

    function test_cards_show_every_group_with_the_current_selected() {
        var sheet = open()
        var names = ["Proxy", "Streaming", "Games"]
        for (var i = 0; i < names.length; ++i) {
            var card = findChild(sheet.contentItem, "groupCard_" + names[i])
            verify(card !== null, names[i])
            compare(card.selected, names[i] === "Proxy", names[i])
        }
    }

    function test_press_jumps_and_closes() {
        var sheet = open()
        var picked = createTemporaryObject(spy, test, { target: sheet, signalName: "picked" })
        var done = createTemporaryObject(spy, test, { target: sheet, signalName: "done" })
        mouseClick(findChild(sheet.contentItem, "groupCard_Games"))
        tryCompare(done, "count", 1)
        compare(done.signalArguments[0][0], "Games")
        compare(picked.count, 1)
        compare(picked.signalArguments[0][0], 2)
        compare(fakeGroups.asked, ["Games"])
    }

    function test_a_group_gone_meanwhile_leaves_the_list_open() {
        fakeGroups.gone = ["Streaming"]
        var sheet = open()
        var picked = createTemporaryObject(spy, test, { target: sheet, signalName: "picked" })
        mouseClick(findChild(sheet.contentItem, "groupCard_Streaming"))
        compare(fakeGroups.asked, ["Streaming"])
        wait(50)
        verify(sheet.opened, "the list stays open")
        compare(picked.count, 0)
        compare(fakeGroups.currentIndex, 0)
        fakeGroups.gone = []
    }
}
