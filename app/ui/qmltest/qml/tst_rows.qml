import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The settings rows and their dialogs, driven by mouse and keys as a user would.
TestCase {
    id: test
    name: "Rows"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component { id: inputRow; InputRow { width: 390; title: "Proxy port"; check: "port" } }
    Component { id: switchRow; SwitchRow { width: 390; title: "Allow LAN" } }
    Component { id: optionsRow; OptionsRow { width: 390; title: "Log level"; options: ["debug", "info", "warning"] } }
    Component { id: radioRow; RadioRow { width: 390; title: "info" } }
    Component {
        id: section
        SettingsSection {
            property alias only: onlyRow
            title: "General"
            SettingsRow { id: onlyRow; title: "row"; visible: false }
        }
    }
    Component { id: resetButton; ResetButton {} }
    Component { id: spy; SignalSpy {} }

    function makeSpy(target, signalName) {
        return createTemporaryObject(spy, test, { target: target, signalName: signalName })
    }
    function typeText(text) {
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }
    function openInput(row) {
        mouseClick(row)
        tryVerify(function () { return row.dialog !== null && row.dialog.opened }, 2000, "input dialog of " + row.title)
        return row.dialog
    }

    function test_invalid_port_shows_its_text_and_hands_nothing_on() {
        var row = createTemporaryObject(inputRow, test, { value: "7890" })
        var changed = makeSpy(row, "changed")
        var dialog = openInput(row)
        var field = findChild(dialog.contentItem, "inputField")
        compare(field.text, "7890")
        field.selectAll()
        typeText("1023")
        keyClick(Qt.Key_Return)
        tryVerify(function () { return row.failure.opened })
        compare(row.failure.title, "Proxy port")
        compare(row.failure.contentItem.text, "Invalid port")
        compare(changed.count, 0)
        row.failure.close()
        tryVerify(function () { return !row.failure.visible })

        dialog = openInput(row)
        field = findChild(dialog.contentItem, "inputField")
        field.selectAll()
        typeText("49151")
        mouseClick(findChild(dialog.footer, "submitButton"))
        tryCompare(changed, "count", 1)
        compare(changed.signalArguments[0][0], "49151")
        verify(!row.failure.visible)
    }

    function test_url_check_and_dismissal() {
        var row = createTemporaryObject(inputRow, test, { title: "Test url", check: "url", value: "http://a" })
        var changed = makeSpy(row, "changed")
        var dialog = openInput(row)
        var field = findChild(dialog.contentItem, "inputField")
        field.selectAll()
        typeText("HTTPS://x")
        keyClick(Qt.Key_Return)
        tryVerify(function () { return row.failure.opened })
        compare(row.failure.contentItem.text, "Invalid url")
        row.failure.close()
        tryVerify(function () { return !row.failure.visible })
        // The barrier dismisses: the owner hears null.
        dialog = openInput(row)
        mouseClick(test, 5, 5)
        tryCompare(changed, "count", 1)
        compare(changed.signalArguments[0][0], null)
    }

    function test_reset_offered_only_when_the_value_differs() {
        var row = createTemporaryObject(inputRow, test, { value: "8000", resetValue: "7890" })
        var changed = makeSpy(row, "changed")
        var dialog = openInput(row)
        var reset = findChild(dialog.footer, "resetButton")
        verify(reset.visible)
        // Typing the reset value does not take the button away.
        var field = findChild(dialog.contentItem, "inputField")
        field.selectAll()
        typeText("7890")
        verify(reset.visible)
        mouseClick(reset)
        tryCompare(changed, "count", 1)
        compare(changed.signalArguments[0][0], "7890")

        var same = createTemporaryObject(inputRow, test, { value: "7890", resetValue: "7890" })
        dialog = openInput(same)
        verify(!findChild(dialog.footer, "resetButton").visible)
        verify(findChild(dialog.footer, "submitButton").visible)
        dialog.close()
        tryVerify(function () { return same.dialog === null })
        var none = createTemporaryObject(inputRow, test, { value: "1", check: "" })
        var noneChanged = makeSpy(none, "changed")
        dialog = openInput(none)
        verify(!findChild(dialog.footer, "resetButton").visible)
        // Submit with an empty field hands on the empty text, without a check.
        findChild(dialog.contentItem, "inputField").text = ""
        mouseClick(findChild(dialog.footer, "submitButton"))
        tryCompare(noneChanged, "count", 1)
        compare(noneChanged.signalArguments[0][0], "")
    }

    function test_switch_row_passes_the_negation() {
        var row = createTemporaryObject(switchRow, test, { value: true })
        var toggled = makeSpy(row, "switched")
        mouseClick(row, 40, row.height / 2)
        compare(toggled.count, 1)
        compare(toggled.signalArguments[0][0], false)
        var sw = findChild(row, "rowSwitch")
        mouseClick(sw)
        compare(toggled.count, 2)
        compare(toggled.signalArguments[1][0], false)
        // The switch still shows the owner's value.
        verify(sw.checked)
        row.value = false
        verify(!sw.checked)
    }

    function test_options_row_picks_and_dismisses() {
        var row = createTemporaryObject(optionsRow, test, { value: "info" })
        var changed = makeSpy(row, "changed")
        compare(findChild(row, "rowSubtitle").text, "info")
        mouseClick(row)
        tryVerify(function () { return row.dialog !== null && row.dialog.opened })
        var dialog = row.dialog
        var current = findChild(dialog.contentItem, "option1")
        verify(findChild(current, "rowRadio").checked)
        mouseClick(findChild(dialog.contentItem, "option2"))
        tryCompare(changed, "count", 1)
        compare(changed.signalArguments[0][0], "warning")
        mouseClick(row)
        tryVerify(function () { return row.dialog !== null && row.dialog.opened })
        // The row already selected still answers its option.
        mouseClick(findChild(row.dialog.contentItem, "option1"))
        tryCompare(changed, "count", 2)
        compare(changed.signalArguments[1][0], "info")
        mouseClick(row)
        tryVerify(function () { return row.dialog !== null && row.dialog.opened })
        keyClick(Qt.Key_Escape)
        tryCompare(changed, "count", 3)
        compare(changed.signalArguments[2][0], null)
    }

    function test_radio_row_selects_even_when_current() {
        var row = createTemporaryObject(radioRow, test, { value: "info", groupValue: "info" })
        var selected = makeSpy(row, "selected")
        mouseClick(row)
        compare(selected.count, 1)
        compare(selected.signalArguments[0][0], "info")
    }

    function test_section_header_only_with_rows() {
        var s = createTemporaryObject(section, test)
        var header = findChild(s, "sectionHeader")
        verify(!header.visible)
        s.only.visible = true
        verify(header.visible)
        compare(findChild(header, "headerTitle").text, "General")
        s.only.visible = false
        verify(!header.visible)
    }

    function test_reset_asks_before_it_acts() {
        var button = createTemporaryObject(resetButton, test)
        var confirmed = makeSpy(button, "confirmed")
        mouseClick(button)
        tryVerify(function () { return button.dialog.opened })
        compare(button.dialog.title, "Reset")
        compare(button.dialog.contentItem.text, "Make sure to reset")
        mouseClick(findChild(button.dialog.footer, "cancelButton"))
        tryVerify(function () { return !button.dialog.visible })
        compare(confirmed.count, 0)
        mouseClick(button)
        tryVerify(function () { return button.dialog.opened })
        mouseClick(test, 5, 5)  // dismissed: nothing either
        tryVerify(function () { return !button.dialog.visible })
        compare(confirmed.count, 0)
        mouseClick(button)
        tryVerify(function () { return button.dialog.opened })
        mouseClick(findChild(button.dialog.footer, "confirmButton"))
        tryCompare(confirmed, "count", 1)
    }
}
