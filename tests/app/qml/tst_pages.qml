import QtQuick
import QtQuick.Controls
import QtTest
import Quorvane

// The main window's pages against the real model fed by a stand-in helper.
// The pages sit on `stage`: a TestCase itself is never visible.
Item {
    id: stage
    width: 860
    height: 690

TestCase {
    id: testCase
    name: "Pages"
    when: windowShown

    Component {
        id: content
        ContentView {}
    }

    function show(model) {
        const root = createTemporaryObject(content, stage, { model: model, width: 860, height: 690 })
        verify(root !== null)
        waitForRendering(root)
        return root
    }

    function view(model) {
        tryCompare(model, "ready", true)
        return show(model)
    }

    function sent(operations) {
        tryVerify(() => JSON.stringify(fixture.operations()) === JSON.stringify(operations), 1000,
                  JSON.stringify(fixture.operations()))
    }

    function find(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }

    function power(root) {
        return find(root, "powerButton")
    }

    // Three installed apps (Files, Firefox, Terminal by their English
    // names), and the split-tunnelling page to show once the model is up.
    function installApps() {
        fixture.installApp("org.mozilla.firefox", "Firefox", "Name[de]=Firefox-Webbrowser\nIcon=firefox")
        fixture.installApp("org.gnome.Nautilus", "Files", "Name[de]=Dateien\nName[ar]=الملفات")
        fixture.installApp("org.gnome.Terminal", "Terminal")
        fixture.installApp("org.example.Hidden", "Hidden helper", "NoDisplay=true")
    }

    function openSplit(m) {
        installApps()
        m.page = "split"
    }

    // The split page's rows once the apps are read.
    function appRows(root, count) {
        const list = find(root, "splitApps")
        tryCompare(list, "count", count)
        return list
    }

    function test_powerButton_data() {
        return [
            { tag: "disconnected", state: "disconnected", action: "connect", enabled: true },
            { tag: "connected", state: "connected", action: "disconnect", enabled: true },
            { tag: "connecting", state: "connecting", action: "cancel", enabled: true },
            { tag: "switching", state: "switching", action: "cancel", enabled: true },
            { tag: "reconnecting", state: "reconnecting", action: "cancel", enabled: true },
            { tag: "cancelling", state: "cancelling", action: "wait", enabled: false },
            { tag: "disconnecting", state: "disconnecting", action: "wait", enabled: false },
            { tag: "attention", state: "attention", action: "connect", enabled: true },
            { tag: "attention, no plan", state: "attention", active: false, action: "connect", enabled: false },
            { tag: "connected, no plan", state: "connected", active: false, action: "disconnect", enabled: true },
        ]
    }

    function test_powerButton(data) {
        const m = fixture.start(data.state, true, data.active !== false)
        const root = view(m)
        const button = power(root)
        compare(button.text, m.interfaceLanguage.t("button." + data.action))
        compare(button.Accessible.name, m.interfaceLanguage.t("button." + data.action))
        compare(button.enabled, data.enabled)
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state." + data.state))
    }

    function test_powerButtonNeedsALocation_data() {
        return [ { tag: "disconnected", state: "disconnected" }, { tag: "connected", state: "connected" },
                 { tag: "connecting", state: "connecting" } ]
    }

    function test_powerButtonNeedsALocation(data) {
        const m = fixture.start(data.state)
        fixture.setNodes([])
        fixture.setSelectedNode("")
        fixture.poll()
        const root = view(m)
        tryCompare(m, "selected", "")
        compare(power(root).enabled, false)
    }

    function test_connectPendingOffersCancel() {
        const m = fixture.start("disconnected")
        const root = view(m)
        fixture.holdCommands()
        mouseClick(power(root))
        compare(m.session.busy, true)
        compare(power(root).text, m.interfaceLanguage.t("button.cancel"))
        compare(power(root).enabled, true)
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state.connecting"))
        compare(find(root, "locationPicker").enabled, false)
        mouseClick(power(root))
        compare(m.session.cancelling, true)
        compare(power(root).enabled, false)
        sent(["status", "connect", "cancel"])
    }

    // The click redraws the button at once; the reply's state is shown as
    // soon as it comes, and a poll that was still out when it came cannot
    // take it back. The next poll shows the helper's state.
    function test_connectShowsTheReplysState() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const polls = fixture.pollsEnded()
        fixture.answerLater(40, "connected", 200, "connecting")
        mouseClick(power(root))
        compare(power(root).text, m.interfaceLanguage.t("button.cancel"))
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state.connecting"))
        // Out while the connect runs, back after its reply.
        fixture.poll()
        tryCompare(find(root, "statusText"), "text", m.interfaceLanguage.t("state.connected"))
        compare(power(root).text, m.interfaceLanguage.t("button.disconnect"))
        tryVerify(() => fixture.pollsEnded() === polls + 1)
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state.connected"))
        compare(m.state, "connected")

        fixture.answerLater(0, "connected", 0, "disconnected")
        fixture.poll()
        tryVerify(() => fixture.pollsEnded() === polls + 2)
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state.disconnected"))
        compare(power(root).text, m.interfaceLanguage.t("button.connect"))
    }

    function test_pickerDisabledWhileBusy() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const picker = find(root, "locationPicker")
        compare(picker.enabled, true)
        fixture.holdCommands()
        m.refresh()
        compare(m.session.busy, true)
        compare(picker.enabled, false)
        compare(find(root, "refresh").enabled, false)
        compare(power(root).enabled, false)
    }

    function test_locationOptions() {
        const m = fixture.start("disconnected")
        fixture.setNodes([
            { id: "lab", name: "Lab", country: "Austria", testing: true },
            { id: "de-1", name: "Frankfurt", country: "Germany" },
            { id: "nl-1", name: "Amsterdam", country: "Netherlands", available: false },
        ])
        fixture.poll()
        const root = view(m)
        tryCompare(m.locations, "length", 3)
        const picker = find(root, "locationPicker")
        compare(picker.count, 4)
        compare(picker.textAt(0), "\u2014")
        compare(picker.textAt(1), "Frankfurt, Germany")
        compare(picker.textAt(2), "Amsterdam, Netherlands \u00b7 " + m.interfaceLanguage.t("location.unavailable"))
        // The internal node comes last, under its own name.
        compare(picker.textAt(3), m.interfaceLanguage.t("location.internal"))
        compare(find(root, "locationHint").text, m.interfaceLanguage.t("location.hint"))

        // An unavailable node is listed but cannot be chosen.
        picker.activated(2)
        compare(m.selected, "de-1")
        compare(picker.currentIndex, 1)
        picker.activated(3)
        compare(m.selected, "lab")
    }

    // Browsing the list with the keyboard acts on nothing; the choice acts
    // once, when it is accepted.
    function test_keyboardBrowsingDoesNotSwitch() {
        const m = fixture.start("connected")
        const root = view(m)
        const picker = find(root, "locationPicker")
        compare(picker.currentText, "Frankfurt, Germany")
        picker.forceActiveFocus()
        keyClick(Qt.Key_Down)
        tryCompare(picker.popup, "opened", true)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Down)
        wait(50)
        compare(fixture.operations(), ["status"])
        compare(m.selected, "de-1")
        compare(picker.currentText, "Frankfurt, Germany")

        // Escape leaves everything as it was.
        keyClick(Qt.Key_Escape)
        tryCompare(picker.popup, "visible", false)
        compare(m.selected, "de-1")
        compare(fixture.operations(), ["status"])

        // Enter accepts the highlighted row: one switch.
        keyClick(Qt.Key_Down)
        tryCompare(picker.popup, "opened", true)
        const amsterdam = m.locations.findIndex(option => option.id === "nl-1") + 1
        while (picker.highlightedIndex < amsterdam)
            keyClick(Qt.Key_Down)
        while (picker.highlightedIndex > amsterdam)
            keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Return)
        tryCompare(picker.popup, "visible", false)
        sent(["status", "connect"])
        compare(m.selected, "nl-1")
        wait(100)
        compare(fixture.operations(), ["status", "connect"])
    }

    // A connect made elsewhere (quorvanectl connect nl-1) while the app
    // runs: the box follows the helper to the tunnel's node, also over a
    // pick of the user's own, and a pick made while disconnected stays
    // while the helper's node does not move.
    function test_locationFollowsAConnectMadeElsewhere_data() {
        return [ { tag: "from disconnected", state: "disconnected" },
                 { tag: "switch while connected", state: "connected" },
                 { tag: "over the user's pick", state: "disconnected", pick: "us-1" } ]
    }

    function test_locationFollowsAConnectMadeElsewhere(data) {
        const m = fixture.start(data.state)
        fixture.setNodes([ { id: "de-1", name: "Frankfurt", country: "Germany" },
                           { id: "nl-1", name: "Amsterdam", country: "Netherlands" },
                           { id: "us-1", name: "New York", country: "United States" } ])
        fixture.poll()
        const root = view(m)
        const picker = find(root, "locationPicker")
        tryCompare(picker, "currentText", "Frankfurt, Germany")
        if (data.pick) {
            picker.activated(m.locations.findIndex(option => option.id === data.pick) + 1)
            compare(m.selected, data.pick)
            // The helper's node stays: the pick stays.
            fixture.poll()
            tryVerify(() => fixture.pollsEnded() >= 3)
            compare(m.selected, data.pick)
        }

        fixture.setSelectedNode("nl-1")
        fixture.setState("switching")
        fixture.poll()
        tryCompare(picker, "currentText", "Amsterdam, Netherlands")
        fixture.setState("connected")
        fixture.poll()
        tryCompare(find(root, "statusText"), "text", m.interfaceLanguage.t("state.connected"))
        compare(m.selected, "nl-1")
        compare(picker.currentText, "Amsterdam, Netherlands")
        compare(find(root, "description").text,
                m.interfaceLanguage.t("connection.connectedTo").replace("{0}", "Amsterdam"))
        // Following the helper sent nothing.
        verify(fixture.operations().indexOf("connect") < 0, JSON.stringify(fixture.operations()))
    }

    function test_clickSwitchesOnce() {
        const m = fixture.start("connected")
        const root = view(m)
        const picker = find(root, "locationPicker")
        mouseClick(picker)
        tryCompare(picker.popup, "opened", true)
        const amsterdam = m.locations.findIndex(option => option.id === "nl-1") + 1
        tryVerify(() => picker.popup.contentItem.itemAtIndex(amsterdam) !== null)
        mouseClick(picker.popup.contentItem.itemAtIndex(amsterdam))
        sent(["status", "connect"])
        wait(100)
        compare(fixture.operations(), ["status", "connect"])
    }

    function test_onlyTheDashWithNoNodes() {
        const m = fixture.start("disconnected")
        fixture.setNodes([])
        fixture.setSelectedNode("")
        fixture.poll()
        const root = view(m)
        tryCompare(m.locations, "length", 0)
        const picker = find(root, "locationPicker")
        compare(picker.count, 1)
        compare(picker.textAt(0), "\u2014")
        compare(picker.currentIndex, 0)
        compare(find(root, "locationHint").text, m.interfaceLanguage.t("location.none"))
    }

    function test_duration_data() {
        return [
            { tag: "not connected", seconds: -1, text: /^\u2014$/ },
            { tag: "just now", seconds: 0, text: /^00:00:0[0-2]$/ },
            { tag: "an hour", seconds: 3600, text: /^01:00:0[0-2]$/ },
            { tag: "a hundred hours", seconds: 360000, text: /^100:00:0[0-2]$/ },
        ]
    }

    function test_duration(data) {
        const m = fixture.start("connected")
        if (data.seconds < 0)
            fixture.clearConnectedAt()
        else
            fixture.setConnectedSecondsAgo(data.seconds)
        fixture.poll()
        const root = view(m)
        const value = findChild(find(root, "session"), "value")
        tryVerify(() => data.text.test(value.text), 1000, value.text)
    }

    // Hidden in the tray, the page leaves the session time as it was;
    // shown again, it takes the model's time at once.
    function test_sessionTimeRestsWhileHidden() {
        const m = fixture.start("connected")
        fixture.setConnectedSecondsAgo(3600)
        fixture.poll()
        const root = view(m)
        const value = findChild(find(root, "session"), "value")
        tryVerify(() => /^01:00:0/.test(value.text), 1000, value.text)
        const window = root.Window.window
        window.hide()
        fixture.setConnectedSecondsAgo(7200)
        fixture.poll()
        tryVerify(() => /^02:00:0/.test(m.sessionTime), 1000, m.sessionTime)
        verify(/^01:00:0/.test(value.text), value.text)
        window.show()
        tryVerify(() => /^02:00:0/.test(value.text), 1000, value.text)
    }

    function cleanup() {
        // A test that hid the window and failed must not hide it for the next.
        const window = stage.Window.window
        if (window && !window.visible)
            window.show()
    }

    // Why the tunnel is down: in the interface language, and with the
    // helper's own sentence where no notice of ours names the cause; gone
    // once the helper says nothing more.
    function test_reasonTheTunnelIsDown_data() {
        return [
            { tag: "blocked", message: "Traffic is blocked until the VPN is back. Disconnect to lift the block.",
              key: "blocked.retrying", sentence: false },
            { tag: "offline", message: "Check your internet connection and try again.",
              key: "network.offline", sentence: false },
            // The next try is under way: the state says so, the reason
            // says why the last one failed.
            { tag: "offline, reconnecting", message: "Check your internet connection and try again.",
              key: "network.offline", sentence: false, state: "reconnecting" },
            { tag: "unknown", message: "The account service could not complete the request.",
              key: "error.generic", sentence: true },
            { tag: "unknown, German", message: "The account service could not complete the request.",
              key: "error.generic", sentence: true, language: "de" },
            { tag: "control characters", message: "Bad\u001b[2J\u202Egateway",
              key: "error.generic", sentence: true },
        ]
    }

    function test_reasonTheTunnelIsDown(data) {
        const m = fixture.start(data.state || "disconnected")
        if (data.language) {
            m.interfaceLanguage.code = data.language
            m.interfaceLanguage.load()
        }
        const root = view(m)
        const reason = find(root, "reason")
        compare(reason.visible, false)
        compare(m.reasonKey, "")

        fixture.setMessage(data.message)
        fixture.poll()
        tryCompare(reason, "visible", true)
        compare(m.reasonKey, data.key)
        const text = find(root, "reasonText").text
        compare(text, data.sentence ? m.interfaceLanguage.t(data.key) + " " + m.reason : m.interfaceLanguage.t(data.key))
        compare(reason.Accessible.name, text)
        compare(find(root, "description").visible, data.state !== undefined)
        // A block that outlived the tunnel offers the way out the power
        // button does not: it offers to connect.
        const lift = find(root, "liftBlock")
        compare(lift.visible, data.key.startsWith("blocked."))
        if (lift.visible) {
            compare(power(root).text, m.interfaceLanguage.t("button.connect"))
            compare(lift.Accessible.name, m.interfaceLanguage.t("button.unblock"))
            mouseClick(lift)
            tryVerify(() => fixture.operations().indexOf("disconnect") >= 0, 1000,
                      JSON.stringify(fixture.operations()))
            tryCompare(m.session, "busy", false)
        }
        // Shown as plain text, its control characters written out.
        verify(!/[\u0000-\u001f\u202e]/.test(text), text)
        // The page still fits with the reason under the state.
        tryVerify(() => find(root, "pageScroll").contentHeight <= find(root, "pageScroll").height + 0.5)

        fixture.setMessage("")
        fixture.poll()
        tryCompare(reason, "visible", false)
        compare(find(root, "description").visible, true)
    }

    // Blocked is a state of its own: the pill's text and colour, the line
    // that says why and what comes next, the way out, and the tray's icon
    // and tooltip all say it, never "Disconnected".
    function test_blockedStates_data() {
        const notice = "Traffic is blocked until the VPN is back. Disconnect to lift the block."
        return [
            { tag: "dropped, reconnecting next", message: notice, autoReconnect: true, lockdown: false,
              state: "blocked", reason: "blocked.retrying", sends: "disconnect" },
            { tag: "dropped, given up", message: notice, autoReconnect: false, lockdown: false,
              state: "blocked", reason: "blocked.stopped", sends: "disconnect" },
            { tag: "lockdown", message: "", autoReconnect: true, lockdown: true,
              state: "lockdown", reason: "blocked.lockdown", sends: "preferences" },
            { tag: "lockdown, Arabic", message: "", autoReconnect: true, lockdown: true, language: "ar",
              state: "lockdown", reason: "blocked.lockdown", sends: "preferences" },
        ]
    }

    function test_blockedStates(data) {
        const m = fixture.start("disconnected")
        if (data.language) {
            m.interfaceLanguage.code = data.language
            m.interfaceLanguage.load()
        }
        fixture.setMessage(data.message)
        fixture.setPreference("autoReconnect", data.autoReconnect)
        fixture.setPreference("blockWhenDisconnected", data.lockdown)
        fixture.poll()
        const root = view(m)
        tryCompare(m, "connectionState", data.state)
        compare(m.protectionState, data.state)
        compare(m.blocked, true)
        const pill = find(root, "statusPill")
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state." + data.state))
        verify(m.interfaceLanguage.t("state." + data.state) !== m.interfaceLanguage.t("state.disconnected"))
        compare(Qt.colorEqual(pill.color, BrandTheme.systemOrange), true)
        compare(find(root, "reasonText").text, m.interfaceLanguage.t(data.reason))
        compare(find(root, "description").visible, false)
        compare(power(root).text, m.interfaceLanguage.t("button.connect"))
        tryVerify(() => find(root, "pageScroll").contentHeight <= find(root, "pageScroll").height + 0.5)

        // The way out: a dropped tunnel is given up, lockdown turned off.
        fixture.echoPreferences()
        const lift = find(root, "liftBlock")
        compare(lift.visible, true)
        compare(lift.text, m.interfaceLanguage.t("button.unblock"))
        mouseClick(lift)
        tryVerify(() => fixture.operations().indexOf(data.sends) >= 0, 1000,
                  JSON.stringify(fixture.operations()))
        tryCompare(m.session, "busy", false)
        if (data.sends === "preferences") {
            tryCompare(m, "connectionState", "disconnected")
            compare(m.settingsForm.blockWhenDisconnected, false)
            compare(m.noticeKey, "settings.lockdownOff")
            compare(Qt.colorEqual(pill.color, BrandTheme.windowBackground), true)
        }
    }

    // Lockdown turned on while disconnected blocks at once: the page says
    // so, and so does the save's notice.
    function test_lockdownSavedSaysItBlocksNow() {
        const m = fixture.start("disconnected")
        const root = view(m)
        fixture.echoPreferences()
        m.settingsForm.blockWhenDisconnected = true
        m.savePreferences()
        tryCompare(m, "noticeKey", "settings.lockdownSaved")
        tryCompare(m, "connectionState", "lockdown")
        compare(find(root, "statusText").text, m.interfaceLanguage.t("state.lockdown"))
    }

    // Turned on while connected, it is for the next time the tunnel is down.
    function test_lockdownSavedWhileConnected() {
        const m = fixture.start("connected")
        fixture.echoPreferences()
        tryCompare(m, "ready", true)
        m.settingsForm.blockWhenDisconnected = true
        m.savePreferences()
        tryCompare(m, "noticeKey", "settings.networkSaved")
        compare(m.connectionState, "connected")
    }

    // "—" while connected names no location: the helper's words, not
    // "Something went wrong", and nothing is sent.
    function test_noLocationWhileConnected() {
        const m = fixture.start("connected")
        const root = view(m)
        m.locationChanged("")
        compare(m.noticeKey, "location.choose")
        compare(m.notice, m.interfaceLanguage.t("location.choose"))
        sent(["status"])
    }

    // A sentence no notice of ours names is shown, not only copied.
    function test_genericNoticeShowsTheHelpersSentence() {
        const m = fixture.start("disconnected")
        const root = view(m)
        fixture.failCommands("The account service could not complete the request.")
        m.refresh()
        tryCompare(m, "noticeKey", "error.generic")
        compare(m.notice, m.interfaceLanguage.t("error.generic") + " The account service could not complete the request.")
    }

    // Removed, then activated again: the new device's name, nothing
    // unsaved, and the connection page rather than the old device's form.
    function test_reactivationStartsAFreshForm() {
        const m = fixture.start("disconnected")
        tryCompare(m, "ready", true)
        m.showDeviceSettings()
        compare(m.page, "settings")
        m.settingsForm.rename = "Old laptop, renamed"
        compare(m.settingsForm.edited, true)
        fixture.setDevice("", "")
        fixture.setState("unactivated")
        fixture.poll()
        tryCompare(m, "hasDevice", false)
        compare(m.page, "connection")
        fixture.setDevice("d-2", "New laptop")
        fixture.setState("disconnected")
        fixture.poll()
        tryCompare(m, "hasDevice", true)
        compare(m.settingsForm.rename, "New laptop")
        compare(m.settingsForm.edited, false)
        const root = view(m)
        compare(findChild(root, "settingsPage"), null)
        m.showDeviceSettings()
        compare(m.settingsForm.rename, "New laptop")
        compare(m.settingsForm.edited, false)
    }

    // No session, no counts: the last session's bytes are not this one's.
    function test_trafficGoesWithTheSession() {
        const m = fixture.start("disconnected")
        const root = view(m)
        compare(findChild(find(root, "download"), "value").text, "\u2014")
        compare(findChild(find(root, "upload"), "value").text, "\u2014")
    }

    function test_traffic() {
        const m = fixture.start("connected")
        fixture.setConnectedSecondsAgo(3)
        fixture.poll()
        const root = view(m)
        tryCompare(findChild(find(root, "download"), "value"), "text", "0 bytes")
        compare(findChild(find(root, "upload"), "value").text, "0 bytes")
    }

    function test_removalAlert() {
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        const root = view(m)
        const alert = find(root, "deactivateAlert")
        // Below the fold of the page: pressed without the mouse.
        find(root, "deactivate").clicked()
        tryCompare(alert, "opened", true)
        mouseClick(find(alert, "cancelDeactivate"))
        tryCompare(alert, "visible", false)
        wait(50)
        compare(fixture.operations(), ["status"])

        find(root, "deactivate").clicked()
        tryCompare(alert, "opened", true)
        mouseClick(find(alert, "confirmDeactivate"))
        sent(["status", "deactivate"])
    }

    // Diagnostics are one click away whatever the state, with no error
    // banner needed.
    function test_diagnosticsFromAnyState_data() {
        return [ { tag: "reconnecting", state: "reconnecting" }, { tag: "blocked", state: "disconnected",
                   message: "Traffic is blocked until the VPN is back. Disconnect to lift the block." },
                 { tag: "not activated", state: "unactivated", device: false } ]
    }

    function test_diagnosticsFromAnyState(data) {
        const m = fixture.start(data.state, data.device !== false)
        if (data.message) {
            fixture.setMessage(data.message)
            fixture.poll()
        }
        const root = view(m)
        const item = find(root, "navDiagnostics")
        compare(item.visible, true)
        mouseClick(item)
        tryCompare(m, "noticeKey", "help.copied")
        compare(m.noticeTone, "success")
    }

    // A list longer than its pop-up says so with a bar in sight, also
    // before it is scrolled: 15 languages do not fit in one view.
    function test_languageListShowsThereIsMore() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const picker = find(root, "languagePicker")
        picker.popup.open()
        tryCompare(picker.popup, "opened", true)
        const list = picker.popup.contentItem
        tryVerify(() => list.contentHeight > list.height)
        compare(list.ScrollBar.vertical.visible, true)
        compare(list.ScrollBar.vertical.policy, ScrollBar.AlwaysOn)
        picker.popup.close()
        // The location list, short here, shows none.
        const locations = find(root, "locationPicker")
        locations.popup.open()
        tryCompare(locations.popup, "opened", true)
        compare(locations.popup.contentItem.ScrollBar.vertical.visible, false)
        locations.popup.close()
    }

    // The command in the kill switch's help never breaks at its hyphen.
    function test_restoreCommandStaysWhole_data() {
        return [ { tag: "hi", language: "hi" }, { tag: "en", language: "en" }, { tag: "ar", language: "ar" } ]
    }

    function test_restoreCommandStaysWhole(data) {
        const m = fixture.start("disconnected")
        m.interfaceLanguage.code = data.language
        m.interfaceLanguage.load()
        m.showDeviceSettings()
        const root = view(m)
        const help = find(root, "killSwitchHelp")
        verify(help.text.indexOf("restore\u2011network") >= 0, help.text)
        compare(help.text.indexOf("restore-network"), -1)
    }

    // The off switch of the desktop notifications is kept at once, with
    // nothing to save.
    function test_notificationsSwitch() {
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        const root = view(m)
        const box = find(root, "notifications")
        compare(box.checked, true)
        mouseClick(box)
        compare(m.notificationsEnabled, false)
        compare(m.settingsForm.edited, false)
        sent(["status"])
        mouseClick(box)
        compare(m.notificationsEnabled, true)
    }

    // The locations to search, by keyboard alone: Tab to the button, Enter
    // opens, typing filters, the arrows skip groups and unavailable ones,
    // Enter picks, Escape closes without a pick.
    function test_searchLocationsByKeyboard() {
        const m = fixture.start("disconnected")
        fixture.setNodes([{ id: "de-1", name: "Frankfurt", country: "Germany" },
                          { id: "nl-1", name: "Amsterdam", country: "Netherlands" },
                          { id: "nl-2", name: "Rotterdam", country: "Netherlands", available: false },
                          { id: "nl-3", name: "Utrecht", country: "Netherlands" }])
        fixture.poll()
        const root = view(m)
        tryCompare(m.locations, "length", 4)
        const button = find(root, "searchLocations")
        compare(button.Accessible.name, m.interfaceLanguage.t("location.search"))
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        const popup = find(root, "locationSearch")
        tryCompare(popup, "opened", true)
        const field = find(popup, "locationSearchField")
        tryCompare(field, "activeFocus", true)
        // Two groups, each with a flag from the shipped set.
        compare(popup.rows.filter(row => row.kind === "group").length, 2)
        verify(m.locationList.flag("nl").toString().endsWith("/nl.svg"))
        keyClick(Qt.Key_N)
        keyClick(Qt.Key_E)
        keyClick(Qt.Key_T)
        // "net": the Netherlands, its unavailable city greyed with the reason.
        compare(popup.rows.map(row => row.kind === "group" ? "#" + row.code : row.id),
                ["#nl", "nl-1", "nl-2", "nl-3"])
        compare(popup.rows[2].reason, m.interfaceLanguage.t("location.unavailable"))
        compare(popup.rows[popup.current].id, "nl-1")
        keyClick(Qt.Key_Down)
        compare(popup.rows[popup.current].id, "nl-3")
        keyClick(Qt.Key_Up)
        compare(popup.rows[popup.current].id, "nl-1")
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryCompare(popup, "visible", false)
        compare(m.selected, "nl-3")
        // Disconnected, a pick only chooses; nothing is sent.
        compare(fixture.operations().indexOf("connect"), -1)

        // Nothing matches: the list says so; Escape picks nothing.
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryCompare(popup, "opened", true)
        keyClick(Qt.Key_Q)
        keyClick(Qt.Key_Q)
        compare(popup.rows.length, 0)
        compare(find(popup, "locationSearchEmpty").visible, true)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        compare(m.selected, "nl-3")
    }

    // Enter on a focused button of the dialog presses it, as Space does.
    function test_enterPressesTheFocusedDialogButton() {
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        const root = view(m)
        const alert = find(root, "deactivateAlert")
        find(root, "deactivate").clicked()
        tryCompare(alert, "opened", true)
        find(alert, "cancelDeactivate").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Return)
        tryCompare(alert, "visible", false)
        compare(fixture.operations(), ["status"])
        find(root, "deactivate").clicked()
        tryCompare(alert, "opened", true)
        find(alert, "confirmDeactivate").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Enter)
        sent(["status", "deactivate"])
    }

    // A screen reader's default action works on every kind of control:
    // "Press" on the power button, the sidebar's items, links and buttons,
    // "Toggle" on the pin.
    function test_accessibleDefaultActions_data() {
        return [
            { tag: "power button", item: "powerButton", sends: "connect" },
            { tag: "sidebar: this device", item: "navDevice", page: "settings" },
            { tag: "sidebar: connection", item: "navConnection", page: "connection", from: "settings" },
            { tag: "sidebar: help", item: "navHelp", notice: "error.noBrowser" },
            { tag: "sidebar: diagnostics", item: "navDiagnostics", notice: "help.copied", sends: "diagnostics" },
            { tag: "refresh link", item: "refresh", sends: "refresh" },
            { tag: "pin", item: "pinLocation", pinned: true },
            { tag: "save button", item: "savePreferences", from: "settings", sends: "preferences" },
            { tag: "sidebar: split tunnelling", item: "navSplit", page: "split" },
            { tag: "an app's switch", item: "splitApp_org.mozilla.firefox", from: "split", sends: "preferences" },
            { tag: "a mode", item: "splitMode_exclude", from: "split", sends: "preferences" },
        ]
    }

    function test_accessibleDefaultActions(data) {
        const m = fixture.start("disconnected")
        if (data.from === "settings")
            m.showDeviceSettings()
        if (data.from === "split")
            openSplit(m)
        const root = view(m)
        if (data.from === "split")
            appRows(root, 3)
        verify(fixture.press(find(root, data.item)), "no default action")
        if (data.sends)
            tryVerify(() => fixture.operations().indexOf(data.sends) >= 0, 1000,
                      JSON.stringify(fixture.operations()))
        if (data.page)
            tryCompare(m, "page", data.page)
        if (data.notice)
            tryCompare(m, "noticeKey", data.notice)
        if (data.pinned)
            tryCompare(m.locationList, "pinned", ["de-1"])
    }

    // Unsaved edits survive a visit to another page, and the page says they
    // are unsaved until they are saved.
    function test_settingsEditsWaitUntilSaved() {
        const m = fixture.start("disconnected")
        const root = view(m)
        mouseClick(find(root, "navDevice"))
        compare(m.page, "settings")
        compare(find(root, "rename").text, "Laptop")
        compare(find(root, "unsavedHint").visible, false)
        m.settingsForm.rename = "Unsaved"
        mouseClick(find(root, "ipv4Only"))
        compare(m.settingsForm.ipv4Only, true)
        compare(m.settingsForm.edited, true)
        compare(find(root, "unsavedHint").visible, true)

        mouseClick(find(root, "navConnection"))
        fixture.poll()
        mouseClick(find(root, "navDevice"))
        compare(find(root, "rename").text, "Unsaved")
        compare(find(root, "ipv4Only").checked, true)
        compare(find(root, "unsavedHint").visible, true)

        // Saved, the helper reports what was sent and the hint goes.
        fixture.echoPreferences()
        mouseClick(find(root, "savePreferences"))
        tryCompare(m, "noticeKey", "settings.networkSaved")
        m.settingsForm.rename = "Laptop"
        tryCompare(m.settingsForm, "edited", false)
        compare(find(root, "unsavedHint").visible, false)
        compare(find(root, "ipv4Only").checked, true)
    }

    // The kill switch's two boxes: each toggles its own preference, and
    // what is saved is what the helper then reports.
    function test_networkProtectionIsSaved_data() {
        // Lockdown turned on while disconnected blocks at once, and says so.
        return [ { tag: "local network", box: "allowLAN", property: "allowLAN", other: "blockWhenDisconnected",
                   saved: "settings.networkSaved" },
                 { tag: "lockdown", box: "blockWhenDisconnected", property: "blockWhenDisconnected", other: "allowLAN",
                   saved: "settings.lockdownSaved" } ]
    }

    function test_networkProtectionIsSaved(data) {
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        const root = view(m)
        const box = find(root, data.box)
        const before = m.settingsForm[data.property]
        const other = m.settingsForm[data.other]
        compare(box.checked, before)
        compare(box.text, m.interfaceLanguage.t(data.box === "allowLAN" ? "settings.allowLAN" : "settings.lockdown"))
        mouseClick(box)
        compare(m.settingsForm[data.property], !before)
        compare(m.settingsForm[data.other], other)
        compare(m.settingsForm.edited, true)

        fixture.echoPreferences()
        mouseClick(find(root, "savePreferences"))
        tryCompare(m, "noticeKey", data.saved)
        sent(["status", "preferences"])
        // The form reloaded from the helper's snapshot shows what it stored.
        m.showDeviceSettings()
        compare(m.settingsForm[data.property], !before)
        compare(box.checked, !before)
        compare(m.settingsForm[data.other], other)
        compare(m.settingsForm.edited, false)

        // And back again.
        mouseClick(box)
        mouseClick(find(root, "savePreferences"))
        tryVerify(() => fixture.operations().length === 3)
        tryCompare(m.settingsForm, "edited", false)
        m.showDeviceSettings()
        compare(box.checked, before)
    }

    function test_saveButtons() {
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        const root = view(m)
        m.settingsForm.rename = ""
        compare(find(root, "saveName").enabled, false)
        m.settingsForm.rename = "New name"
        compare(find(root, "saveName").enabled, true)
        fixture.holdCommands()
        mouseClick(find(root, "saveName"))
        compare(find(root, "saveName").enabled, false)
        compare(find(root, "savePreferences").enabled, false)
        compare(find(root, "deactivate").enabled, false)
    }

    function bottomOf(item, root) {
        return item.mapToItem(root, 0, item.height).y
    }

    function test_bannerUnderThePage() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const banner = find(root, "banner")
        compare(banner.visible, false)
        fixture.failCommands("The gateway is not ready.")
        m.refresh()
        tryCompare(banner, "visible", true)
        compare(find(banner, "noticeText").text, m.interfaceLanguage.t("location.offline"))
        compare(find(banner, "copyDetails").visible, true)
        // The layout places a newly shown banner on the next polish, not
        // at once: wait for it rather than reading the old geometry.
        const page = find(root, "page")
        tryVerify(() => banner.mapToItem(root, 0, 0).y >= bottomOf(page, root) - 1, 1000,
                  "banner at " + banner.mapToItem(root, 0, 0).y + ", page ends at " + bottomOf(page, root))
        verify(bottomOf(banner, root) <= root.height, "banner below the window")
        compare(find(root, "pageScroll").ScrollBar.vertical.policy, ScrollBar.AlwaysOff)

        // A notice without details has no copy button.
        fixture.answerCommands()
        m.savePreferences()
        tryCompare(m, "noticeKey", "settings.saved")
        compare(banner.visible, true)
        compare(find(banner, "copyDetails").visible, false)

        find(banner, "dismiss").clicked()
        compare(m.notice, "")
        compare(banner.visible, false)
    }

    // Taller than the window, the page scrolls and the banner stays in view.
    function test_bannerPinnedWhileThePageScrolls_data() {
        return [ { tag: "connection", settings: false, height: 520 },
                 { tag: "settings", settings: true, height: 520 },
                 { tag: "minimum size", settings: true, height: 600 } ]
    }

    function test_bannerPinnedWhileThePageScrolls(data) {
        const m = fixture.start("disconnected")
        if (data.settings)
            m.showDeviceSettings()
        tryCompare(m, "ready", true)
        const root = createTemporaryObject(content, stage, { model: m, width: 760, height: data.height })
        fixture.failCommands("The gateway is not ready.")
        m.refresh()
        const banner = find(root, "banner")
        tryCompare(banner, "visible", true)
        const scroll = find(root, "pageScroll")
        tryVerify(() => banner.mapToItem(root, 0, 0).y >= bottomOf(scroll, root) - 1
                        && bottomOf(banner, root) <= root.height, 1000,
                  "banner " + banner.mapToItem(root, 0, 0).y + "-" + bottomOf(banner, root) + " scroll " + scroll.height + " body " + find(root, "mainColumn").height + " y " + find(root, "mainColumn").y
                  + " in " + root.height)
        if (data.height < 600)
            compare(scroll.ScrollBar.vertical.policy, ScrollBar.AlwaysOn)
    }

    // Every text in the app's own typeface, whatever the desktop's
    // sans-serif is (the wider font set prefers another): the script's Noto
    // family draws it.
    function test_textsUseTheAppsTypeface_data() {
        return [ { tag: "en", language: "en", family: "Noto Sans" },
                 { tag: "de", language: "de", family: "Noto Sans" },
                 { tag: "ru", language: "ru", family: "Noto Sans" } ]
    }

    function test_textsUseTheAppsTypeface(data) {
        const m = fixture.start("connected")
        m.interfaceLanguage.code = data.language
        m.interfaceLanguage.load()
        const root = view(m)
        for (const name of ["title", "statusText", "description"])
            compare(find(root, name).fontInfo.family, data.family, name)
        compare(Qt.application.font.family, "Noto Sans")
    }

    // At the default size no page needs a scroll bar, with or without a notice.
    function test_pagesFitTheDefaultSize_data() {
        return [ { tag: "setup", unreachable: true }, { tag: "activation", device: false },
                 { tag: "connection", device: true }, { tag: "settings", device: true, settings: true },
                 { tag: "connection, notice", device: true, notice: true },
                 { tag: "settings, notice", device: true, settings: true, notice: true },
                 { tag: "connection, Arabic", device: true, arabic: true },
                 { tag: "connection, reason of our own, notice", device: true, notice: true,
                   reason: "The account service could not complete the request because its database is being maintained; try again in a few minutes." },
                 { tag: "split tunnelling", device: true, split: true },
                 { tag: "split tunnelling, notice", device: true, split: true, notice: true },
                 { tag: "split tunnelling, none chosen, notice", device: true, split: true, noneChosen: true,
                   notice: true } ].concat(everyLanguage())
    }

    // The longest page with a notice, in every interface language.
    function everyLanguage() {
        const rows = []
        for (const code of ["en", "es", "fr", "de", "pt-BR", "it", "pl", "tr", "ru", "ar", "hi",
                            "zh-Hans", "ja", "ko", "id"]) {
            rows.push({ tag: "settings, notice, " + code, device: true, settings: true,
                        notice: true, language: code })
            // Blocked with no automatic try to come: the longest reason.
            rows.push({ tag: "connection, blocked, notice, " + code, device: true, notice: true,
                        reason: "Traffic is blocked until the VPN is back. Disconnect to lift the block.",
                        stopped: true, language: code })
            // Split tunnelling at its tallest: unavailable, and a notice.
            rows.push({ tag: "split tunnelling, unavailable, notice, " + code, device: true,
                        split: true, unavailable: true, notice: true, language: code })
            // The connection page says split tunnelling is on.
            rows.push({ tag: "connection, split tunnelling, notice, " + code, device: true,
                        splitOn: true, notice: true, language: code })
        }
        return rows
    }

    function test_pagesFitTheDefaultSize(data) {
        const m = data.unreachable ? fixture.unreachable()
                                   : fixture.start(data.reason ? "disconnected" : "connected", data.device)
        if (data.settings)
            m.showDeviceSettings()
        if (data.split)
            openSplit(m)
        if (data.unavailable) {
            fixture.setSplit("include", [])
            fixture.setSplitUnavailable("Split tunnelling is unavailable: the kernel or nftables cannot match traffic by cgroup.")
            fixture.poll()
            tryVerify(() => m.splitTunnel.unavailable !== "")
        }
        if (data.noneChosen) {
            fixture.setSplit("include", [])
            fixture.poll()
            tryCompare(m.splitTunnel, "mode", "include")
        }
        if (data.splitOn) {
            fixture.setSplit("exclude", ["org.mozilla.firefox", "org.gnome.Nautilus", "org.gnome.Terminal"])
            fixture.poll()
            tryVerify(() => m.splitTunnel.summary !== "")
        }
        if (data.arabic || data.language) {
            m.interfaceLanguage.code = data.language || "ar"
            m.interfaceLanguage.load()
        }
        if (data.reason) {
            fixture.setMessage(data.reason)
            if (data.stopped)
                fixture.setPreference("autoReconnect", false)
            fixture.poll()
            tryVerify(() => m.reasonKey !== "")
        }
        const root = data.unreachable ? show(m) : view(m)
        if (data.notice) {
            fixture.failCommands("The gateway is not ready.")
            m.refresh()
            tryCompare(find(root, "banner"), "visible", true)
        }
        const scroll = find(root, "pageScroll")
        tryVerify(() => scroll.contentHeight > 0)
        // The banner and a new language change the layout on its next polish.
        waitForItemPolished(find(root, "mainColumn"))
        waitForItemPolished(find(root, "page").item)
        verify(scroll.contentHeight <= scroll.height + 0.5,
               "page " + scroll.contentHeight + " in " + scroll.height)
        compare(scroll.ScrollBar.vertical.policy, ScrollBar.AlwaysOff)
        // Fitting counts only if every wrapped text got the height it needs:
        // a layout that measured it unwrapped would draw it over its neighbours.
        compare(overflowingTexts(find(root, "page").item, []), [])
    }

    function overflowingTexts(item, into) {
        if (!item.visible)
            return into
        if (item instanceof Text && item.wrapMode !== Text.NoWrap && item.text !== ""
                && item.contentHeight > item.height + 1)
            into.push(item.text + " (" + item.contentHeight + " in " + item.height + ")")
        for (let i = 0; i < item.children.length; ++i)
            overflowingTexts(item.children[i], into)
        return into
    }

    function test_noticeTone_data() {
        return [ { tag: "saved", key: "settings.networkSaved", success: true },
                 { tag: "failure", key: "location.offline", success: false },
                 { tag: "service", key: "error.service", success: false } ]
    }

    function test_noticeTone(data) {
        const m = fixture.start("disconnected")
        const root = view(m)
        m.noticeKey = data.key
        const banner = find(root, "banner")
        tryCompare(banner, "visible", true)
        compare(sameColour(banner.color, data.success ? BrandTheme.successBanner : BrandTheme.noticeBanner), true)
        compare(find(banner, "noticeSymbol").name, data.success ? "checkmark.circle" : "info.circle")
    }

    // With no browser to open a page, the banner says so with the address.
    function test_noBrowser_data() {
        return [ { tag: "account", item: "navAccount", path: "/account" },
                 { tag: "help", item: "navHelp", path: "/account/support" } ]
    }

    function test_noBrowser(data) {
        const m = fixture.start("disconnected")
        const root = view(m)
        mouseClick(find(root, data.item))
        tryCompare(m, "noticeKey", "error.noBrowser")
        compare(m.noticeAddress, "https://www.example.test" + data.path)
        const banner = find(root, "banner")
        tryCompare(banner, "visible", true)
        compare(find(banner, "noticeAddress").text, "https://www.example.test" + data.path)
        compare(find(banner, "copyAddress").visible, true)
        compare(find(banner, "copyDetails").visible, false)
        find(banner, "dismiss").clicked()
        compare(m.noticeAddress, "")
    }

    function test_setupPageBeforeTheFirstPoll() {
        const m = fixture.unreachable()
        m.page = "settings"
        const root = show(m)
        verify(findChild(root, "setupPage") !== null)
        // The page's own title heads it, and no item of the sidebar is
        // the page on screen.
        compare(find(root, "title").text, "")
        compare(find(root, "navDevice").selected, false)
        compare(find(root, "navConnection").selected, false)
        compare(findChild(root, "settingsPage"), null)
    }

    function test_activationPage() {
        const m = fixture.start("unactivated", false)
        const root = view(m)
        verify(findChild(root, "activationPage") !== null)
        compare(find(root, "title").text, "")
        compare(find(root, "navDevice").selected, false)
        compare(find(root, "navConnection").selected, false)
        const submit = find(root, "activate")
        const code = find(root, "activationCode")
        compare(code.echoMode, TextInput.Password)
        compare(submit.enabled, false)
        m.activationCode = "  CODE-1 "
        m.deviceName = " \n "
        compare(submit.enabled, false)
        m.deviceName = "Laptop"
        compare(submit.enabled, true)
        m.activationCode = ""
        compare(submit.enabled, false)
        m.activationCode = "  CODE-1 "
        mouseClick(submit)
        sent(["status", "activate"])
    }

    // A first start: the code field has the focus, typing fills it, Enter
    // sends, and the show button reveals what was typed.
    function test_activationByKeyboard() {
        const m = fixture.start("unactivated", false)
        const root = view(m)
        const code = find(root, "activationCode")
        tryCompare(code, "activeFocus", true)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_B)
        keyClick(Qt.Key_1)
        compare(m.activationCode, "ab1")
        compare(code.echoMode, TextInput.Password)

        const reveal = find(root, "activationCodeReveal")
        compare(reveal.Accessible.name, m.interfaceLanguage.t("activation.show"))
        mouseClick(reveal)
        compare(code.echoMode, TextInput.Normal)
        mouseClick(reveal)
        compare(code.echoMode, TextInput.Password)

        code.forceActiveFocus()
        keyClick(Qt.Key_Return)
        sent(["status", "activate"])
    }

    function test_enterWithAnEmptyCodeSendsNothing() {
        const m = fixture.start("unactivated", false)
        const root = view(m)
        tryCompare(find(root, "activationCode"), "activeFocus", true)
        keyClick(Qt.Key_Return)
        find(root, "deviceName").forceActiveFocus()
        keyClick(Qt.Key_Enter)
        wait(50)
        compare(fixture.operations(), ["status"])
    }

    // Tab starts in the page and goes through it before the header and
    // the sidebar.
    function test_tabOrderStartsInThePage_data() {
        return [ { tag: "activation", device: false, first: "activationCode" },
                 { tag: "connection", device: true, first: "powerButton" },
                 { tag: "settings", device: true, settings: true, first: "rename" },
                 { tag: "split tunnelling", device: true, split: true, first: "splitMode_off" } ]
    }

    function test_tabOrderStartsInThePage(data) {
        const m = fixture.start("disconnected", data.device)
        if (data.settings)
            m.showDeviceSettings()
        if (data.split)
            openSplit(m)
        const root = view(m)
        const first = root.nextItemInFocusChain(true)
        compare(first.objectName, data.first)
        const page = find(root, "page")
        const inside = (item, ancestor) => {
            for (let up = item; up; up = up.parent)
                if (up === ancestor)
                    return true
            return false
        }
        // Every control of the page comes before the language picker.
        let seenPicker = false
        let item = first
        for (let i = 0; i < 40 && item; ++i) {
            if (item.objectName === "languagePicker")
                seenPicker = true
            else if (inside(item, page))
                verify(!seenPicker, item.objectName + " after the header")
            item = item.nextItemInFocusChain(true)
            if (item === first)
                break
        }
        verify(seenPicker)
    }

    function test_rightToLeft_data() {
        return [ { tag: "setup", unreachable: true }, { tag: "activation", device: false },
                 { tag: "connection", device: true }, { tag: "settings", device: true, settings: true },
                 { tag: "split tunnelling", device: true, split: true } ]
    }

    function test_rightToLeft(data) {
        const m = data.unreachable ? fixture.unreachable() : fixture.start("disconnected", data.device)
        if (data.settings)
            m.showDeviceSettings()
        if (data.split)
            openSplit(m)
        m.interfaceLanguage.code = "ar"
        m.interfaceLanguage.load()
        const root = data.unreachable
            ? show(m)
            : view(m)
        const sidebar = find(root, "sidebar")
        const column = find(root, "mainColumn")
        verify(sidebar.mapToItem(root, 0, 0).x > column.mapToItem(root, 0, 0).x, "sidebar not on the right")
        if (data.device === false) {
            compare(find(root, "activationCode").effectiveHorizontalAlignment, TextInput.AlignLeft)
            compare(find(root, "deviceName").effectiveHorizontalAlignment, TextInput.AlignRight)
        }
        if (data.settings)
            compare(find(root, "rename").effectiveHorizontalAlignment, TextInput.AlignRight)
        if (data.split) {
            compare(find(root, "splitSearch").effectiveHorizontalAlignment, TextInput.AlignRight)
            appRows(root, 3)
            // Named in Arabic where the entry does so, and the switch on the left.
            const files = find(root, "splitApp_org.gnome.Nautilus")
            compare(files.Accessible.name, "الملفات")
            const knob = find(files, "switch")
            verify(knob.mapToItem(root, 0, 0).x < files.mapToItem(root, files.width / 2, 0).x)
        }
    }

    function test_languagePicker() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const picker = find(root, "languagePicker")
        compare(picker.count, 15)
        compare(picker.currentText, "English")
        compare(picker.textAt(1).toLowerCase(), "español")
        compare(picker.textAt(3), "Deutsch")
        picker.currentIndex = 3
        picker.activated(3)
        compare(m.interfaceLanguage.code, "de")
        compare(find(root, "navDevice").text, m.interfaceLanguage.t("nav.device"))
        verify(m.interfaceLanguage.t("nav.device") !== "This device")
    }

    function test_everyControlHasAName_data() {
        return [ { tag: "setup", unreachable: true }, { tag: "activation", device: false },
                 { tag: "connection", device: true }, { tag: "settings", device: true, settings: true },
                 { tag: "split tunnelling", device: true, split: true } ]
    }

    function test_everyControlHasAName(data) {
        const m = data.unreachable ? fixture.unreachable() : fixture.start("disconnected", data.device)
        if (data.settings)
            m.showDeviceSettings()
        if (data.split)
            openSplit(m)
        const root = data.unreachable
            ? show(m)
            : view(m)
        fixture.failCommands("Something else went wrong.")
        if (!data.unreachable) {
            m.refresh()
            tryCompare(find(root, "banner"), "visible", true)
        }
        compare(fixture.unnamedControls(root), [])
        verify(fixture.focusChainLength(root) >= 6)
    }

    // The last "preferences" command the helper received.
    function lastPreferences() {
        return fixture.sentPreferences()[fixture.sentPreferences().length - 1]
    }

    // The page from the sidebar: the installed apps by name, hidden ones
    // left out, each with its switch; a switch and a mode send the
    // preferences at once, and the count follows.
    function test_splitTunnellingPage() {
        const m = fixture.start("connected")
        installApps()
        const root = view(m)
        mouseClick(find(root, "navSplit"))
        compare(m.page, "split")
        compare(find(root, "title").text, m.interfaceLanguage.t("nav.split"))
        compare(find(root, "navSplit").Accessible.selected, true)
        const list = appRows(root, 3)
        compare(find(root, "splitChosen").text, "0 apps chosen")
        compare(find(root, "splitMode_off").checked, true)
        compare(findChild(root, "splitApp_org.example.Hidden"), null)
        compare(find(root, "splitUnavailable").visible, false)

        fixture.echoPreferences()
        const firefox = find(root, "splitApp_org.mozilla.firefox")
        compare(firefox.chosen, false)
        mouseClick(firefox)
        compare(firefox.chosen, true)
        compare(firefox.Accessible.checked, true)
        sent(["status", "preferences"])
        compare(lastPreferences().splitApps, ["org.mozilla.firefox"])
        compare(lastPreferences().splitMode, "off")
        tryCompare(m.session, "busy", false)
        compare(find(root, "splitChosen").text, "1 app chosen")

        mouseClick(find(root, "splitMode_exclude"))
        sent(["status", "preferences", "preferences"])
        compare(lastPreferences().splitMode, "exclude")
        compare(lastPreferences().splitApps, ["org.mozilla.firefox"])
        tryCompare(m.session, "busy", false)
        // No banner for a change that was made.
        compare(m.notice, "")

        // The connection page and its box say what holds now.
        mouseClick(find(root, "navConnection"))
        tryCompare(find(root, "connectionNoticeText"), "text", "Split tunnelling: 1 app bypasses the VPN")
    }

    // Keyboard only: Tab through the modes to the search, type, Down into
    // the list, Space flips the highlighted app's switch.
    function test_splitTunnellingByKeyboard() {
        const m = fixture.start("disconnected")
        openSplit(m)
        const root = view(m)
        appRows(root, 3)
        fixture.echoPreferences()
        root.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        compare(root.Window.activeFocusItem.objectName, "splitMode_off")
        keyClick(Qt.Key_Tab)
        compare(root.Window.activeFocusItem.objectName, "splitMode_exclude")
        keyClick(Qt.Key_Space)
        sent(["status", "preferences"])
        compare(lastPreferences().splitMode, "exclude")
        tryCompare(m.session, "busy", false)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        const search = find(root, "splitSearch")
        compare(search.activeFocus, true)
        for (const key of "term")
            keyClick(key)
        compare(m.splitTunnel.filter, "term")
        const list = appRows(root, 1)
        keyClick(Qt.Key_Down)
        compare(list.activeFocus, true)
        compare(list.currentIndex, 0)
        keyClick(Qt.Key_Space)
        sent(["status", "preferences", "preferences"])
        compare(lastPreferences().splitApps, ["org.gnome.Terminal"])
        tryCompare(m.session, "busy", false)
        compare(find(root, "splitApp_org.gnome.Terminal").chosen, true)
        // The same key flips it back.
        keyClick(Qt.Key_Space)
        sent(["status", "preferences", "preferences", "preferences"])
        compare(lastPreferences().splitApps, [])

        // No match: the list says so; Escape empties the search.
        search.forceActiveFocus()
        keyClick("x")
        appRows(root, 0)
        compare(find(root, "splitEmpty").text, m.interfaceLanguage.t("split.noMatch"))
        compare(find(root, "splitEmpty").visible, true)
        keyClick(Qt.Key_Escape)
        compare(search.text, "")
        appRows(root, 3)
        compare(find(root, "splitEmpty").visible, false)
    }

    // An app chosen before and no longer installed is still listed, so it
    // can be taken out; it stays listed once switched off, until the page
    // is opened again.
    function test_splitAppNotInstalled() {
        const m = fixture.start("disconnected")
        fixture.setSplit("exclude", ["org.gone.Editor"])
        fixture.poll()
        openSplit(m)
        const root = view(m)
        appRows(root, 4)
        const gone = find(root, "splitApp_org.gone.Editor")
        compare(gone.detail, m.interfaceLanguage.t("split.notInstalled"))
        compare(gone.chosen, true)
        fixture.echoPreferences()
        mouseClick(gone)
        sent(["status", "preferences"])
        compare(lastPreferences().splitApps, [])
        tryCompare(m.session, "busy", false)
        appRows(root, 4)
        compare(find(root, "splitApp_org.gone.Editor").chosen, false)
    }

    // The helper refuses: the switch shows what it keeps, the banner its
    // sentence.
    function test_splitRefusalIsShown() {
        const m = fixture.start("disconnected")
        openSplit(m)
        const root = view(m)
        appRows(root, 3)
        fixture.failCommands("The helper could not apply split tunnelling.")
        const files = find(root, "splitApp_org.gnome.Nautilus")
        mouseClick(files)
        const banner = find(root, "banner")
        tryCompare(banner, "visible", true)
        verify(find(banner, "noticeText").text.indexOf("The helper could not apply split tunnelling.") >= 0,
               find(banner, "noticeText").text)
        tryCompare(files, "chosen", false)
        compare(find(root, "splitChosen").text, "0 apps chosen")
    }

    // Where it cannot work the page says why, in the language, and only
    // "off" can be chosen; only the chosen apps with none chosen warns that
    // nothing uses the VPN.
    function test_splitUnavailable() {
        const m = fixture.start("disconnected")
        m.interfaceLanguage.code = "de"
        m.interfaceLanguage.load()
        fixture.setSplit("include", [])
        fixture.setSplitUnavailable("Split tunnelling is unavailable: this system does not run apps in cgroup v2 scopes.")
        fixture.poll()
        openSplit(m)
        const root = view(m)
        const box = find(root, "splitUnavailable")
        tryCompare(box, "visible", true)
        compare(find(box, "splitUnavailableText").text, m.interfaceLanguage.t("split.noCgroups") + " " + m.interfaceLanguage.t("split.unavailable"))
        compare(find(root, "splitMode_off").enabled, true)
        compare(find(root, "splitMode_exclude").enabled, false)
        // The mode in force stays in view, checked.
        compare(find(root, "splitMode_include").enabled, true)
        compare(find(root, "splitMode_include").checked, true)
        // Every app uses the VPN here: nothing to warn of.
        compare(find(root, "splitIncludeEmpty").visible, false)
        compare(m.splitTunnel.summary, m.interfaceLanguage.t("split.summaryUnavailable"))

        fixture.setSplitUnavailable("")
        fixture.poll()
        tryCompare(box, "visible", false)
        compare(find(root, "splitMode_exclude").enabled, true)
        compare(find(root, "splitIncludeEmpty").visible, true)
        fixture.setSplit("exclude", [])
        fixture.poll()
        tryCompare(find(root, "splitIncludeEmpty"), "visible", false)
    }

    function test_shieldLogoProportions() {
        const small = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Quorvane/ShieldLogo.qml"),
                                            stage, { width: 42, height: 42 })
        fuzzyCompare(small.tileRadius, 13.125, 0.01)
        fuzzyCompare(small.checkWidth, 3.28, 0.01)
        const large = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Quorvane/ShieldLogo.qml"),
                                            stage, { width: 64, height: 64 })
        compare(large.tileRadius, 20)
        compare(large.checkWidth, 5)
    }

    function test_brandInputFocusBorder() {
        const m = fixture.start("unactivated", false)
        const root = view(m)
        const field = find(root, "deviceName")
        compare(field.background.border.width, 1)
        field.forceActiveFocus()
        compare(field.background.border.width, 2)
        compare(field.background.border.color, BrandTheme.inputBorderFocused)
        find(root, "activationCode").forceActiveFocus()
        compare(field.background.border.width, 1)
    }

    // Whatever Tab lands on shows that it has the keyboard: a focus ring,
    // or the text field's thick accent border.
    // Colours as drawn, eight bits a channel.
    function sameColour(a, b) {
        return a.toString() === b.toString()
    }

    function focusShown(item) {
        if (item instanceof TextInput || item.hasOwnProperty("placeholderText"))
            return item.background && item.background.border.width === 2
        const ring = findChild(item, "focusRing")
        return ring !== null && ring.visible && ring.width > 0
    }

    function test_keyboardFocusIsAlwaysVisible_data() {
        return [ { tag: "activation", device: false }, { tag: "connection", device: true },
                 { tag: "settings", device: true, settings: true },
                 { tag: "connection, dark", device: true, dark: true },
                 { tag: "split tunnelling", device: true, split: true } ]
    }

    function test_keyboardFocusIsAlwaysVisible(data) {
        BrandTheme.dark = data.dark === true
        const m = fixture.start("disconnected", data.device)
        if (data.settings)
            m.showDeviceSettings()
        if (data.split)
            openSplit(m)
        const root = view(m)
        fixture.failCommands("The gateway is not ready.")
        m.refresh()
        tryCompare(find(root, "banner"), "visible", true)
        root.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        const window = root.Window.window
        const seen = []
        for (let i = 0; i < 30; ++i) {
            const item = window.activeFocusItem
            verify(item !== null)
            if (seen.indexOf(item) >= 0)
                break
            seen.push(item)
            verify(focusShown(item), "no visible focus on " + item + " " + item.objectName)
            keyClick(Qt.Key_Tab)
        }
        verify(seen.length >= 6, "only " + seen.length + " stops")
        BrandTheme.dark = false
    }

    // The pickers, check boxes and second buttons wear the brand's colours
    // and radius, not the stock style's.
    function test_controlsWearTheBrand_data() {
        return [ { tag: "light", dark: false }, { tag: "dark", dark: true } ]
    }

    function test_controlsWearTheBrand(data) {
        BrandTheme.dark = data.dark
        const m = fixture.start("disconnected")
        m.showDeviceSettings()
        let root = view(m)
        const box = find(root, "ipv4Only")
        compare(sameColour(box.indicator.color, BrandTheme.inputBackground), true)
        mouseClick(box)
        compare(sameColour(box.indicator.color, BrandTheme.lime), true)
        compare(box.indicator.radius, 6)
        for (const name of ["saveName", "savePreferences", "deactivate"]) {
            const button = find(root, name)
            compare(button.background.radius, 12, name)
            compare(sameColour(button.background.border.color, BrandTheme.inputBorder), true, name)
        }
        const remove = find(root, "deactivate")
        compare(sameColour(remove.contentItem.color, BrandTheme.destructive), true)
        const language = find(root, "languagePicker")
        compare(language.background.radius, 12)
        compare(sameColour(language.background.color, BrandTheme.inputBackground), true)
        compare(sameColour(language.contentItem.color, BrandTheme.primaryText), true)

        m.page = "connection"
        const picker = find(root, "locationPicker")
        compare(picker.background.radius, 12)
        compare(sameColour(picker.background.color, BrandTheme.inputBackground), true)
        picker.forceActiveFocus()
        compare(sameColour(picker.background.border.color, BrandTheme.inputBorderFocused), true)
        BrandTheme.dark = false
    }

    // A pinned location is kept for the tray menu; the button says which.
    function test_pinLocation() {
        const m = fixture.start("disconnected")
        const root = view(m)
        const pin = find(root, "pinLocation")
        compare(pin.pinned, false)
        mouseClick(pin)
        compare(m.locationList.pinned, ["de-1"])
        compare(pin.pinned, true)
        mouseClick(pin)
        compare(m.locationList.pinned, [])
    }

    // In Arabic every number on the page is written in one digit system,
    // the Arabic-Indic one of the locale data; Latin names like IPv4 keep
    // their own digits.
    function visibleTexts(item, into) {
        if (!item.visible)
            return into
        if (item.hasOwnProperty("text") && typeof item.text === "string" && item.text !== ""
                && item.hasOwnProperty("font") && !(item instanceof TextInput))
            into.push(item.text)
        for (let i = 0; i < item.children.length; ++i)
            visibleTexts(item.children[i], into)
        return into
    }

    function test_oneDigitSystemInArabic_data() {
        return [ { tag: "connection" }, { tag: "settings", settings: true } ]
    }

    function test_oneDigitSystemInArabic(data) {
        const m = fixture.start("connected")
        fixture.setConnectedSecondsAgo(3725)
        fixture.poll()
        if (data.settings)
            m.showDeviceSettings()
        m.interfaceLanguage.code = "ar"
        m.interfaceLanguage.load()
        const root = view(m)
        if (!data.settings)
            tryVerify(() => /[\u0660-\u0669]/.test(findChild(find(root, "session"), "value").text))
        const mixed = []
        for (const text of visibleTexts(root, [])) {
            // Digits that are part of a Latin name (IPv4) are not numbers.
            const bare = text.replace(/[A-Za-z]+[0-9]+/g, "")
            if (/[0-9]/.test(bare))
                mixed.push(text)
        }
        compare(mixed, [])
        verify(/[\u0660-\u0669]/.test(find(root, "versionLine").text))
        if (!data.settings)
            verify(!/[A-Za-z]/.test(findChild(find(root, "download"), "value").text))
    }

    function test_schemeRecolours() {
        BrandTheme.dark = false
        const light = BrandTheme.windowBackground.toString()
        const lime = BrandTheme.lime.toString()
        BrandTheme.dark = true
        verify(BrandTheme.windowBackground.toString() !== light)
        compare(BrandTheme.lime.toString(), lime)
        BrandTheme.dark = false
        compare(BrandTheme.windowBackground.toString(), light)
    }
}
}
