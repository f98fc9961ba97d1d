// The app model against a stand-in helper on a real socket: polling, the
// sequence rules that drop stale replies, selection, notices, quitting,
// registration and the language.

#include "app/app_model.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/plan_text.hpp"
#include "core/records/split_tunnel.hpp"
#include "fake_desktop.hpp"
#include "fake_helper.hpp"
#include "model_rig.hpp"
#include "tests/dns/support.hpp"
#include "tests/support/systemd_stand_in.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;
using namespace std::chrono_literals;

namespace {

// Receives what the model asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Called by its name: setUrlHandler takes the string "open" and finds the slot through the
    // meta-object, so the class needs Q_OBJECT and the name must stay in step with the caller.
    void open(const QUrl& url) { opened.push_back(url); }
};

using Rig = ModelRig;

// A change the helper makes to its state between two polls.
using SnapshotChange = std::function<void(Snapshot&)>;

// Scripts use this to answer with a state other than the one in rig.helper.snapshot, so that a
// later check of the state shows which of several replies the model applied.
Reply replyIn(const std::string& state) {
    return Reply{.ok = true, .snapshot = activatedSnapshot(state)};
}

}  // namespace

// Lets the function type travel through addColumn and QFETCH, which store values as QVariant. The
// macro has to stand at global scope, after the type and outside the namespaces.
Q_DECLARE_METATYPE(SnapshotChange)

class AppModelTest : public QObject {
    Q_OBJECT

private slots:
    // Looks at the model before any poll, so these values come from its defaults and the rig's
    // environment, not from the helper. The last check makes sure that building the model sent
    // nothing.
    void initialValues() {
        Rig rig;
        auto& m = *rig.model;
        QCOMPARE(m.state(), QString("unactivated"));
        QVERIFY(!m.ready());
        QVERIFY(!m.session()->busy());
        QCOMPARE(m.page(), QString("connection"));
        QCOMPARE(m.deviceName(), QString("Test Host"));
        QVERIFY(m.settingsForm()->autoReconnect());
        QVERIFY(!m.settingsForm()->ipv4Only());
        QVERIFY(!m.settingsForm()->startWithMac());
        QCOMPARE(m.interfaceLanguage()->code(), QString("en"));
        QCOMPARE(m.appVersion(), QString("0.1.1"));
        QVERIFY(m.notice().isEmpty());
        QCOMPARE(rig.helper.received().size(), 0u);
    }

    void pollAcceptsTheSnapshot() {
        Rig rig;
        QSignalSpy ready(rig.model.get(), &AppModel::readyChanged);
        rig.poll();
        QVERIFY(rig.model->ready());
        QCOMPARE(rig.model->state(), QString("disconnected"));
        QCOMPARE(rig.model->selected(), QString("de-1"));
        QCOMPARE(rig.model->settingsForm()->rename(), QString("Laptop"));
        // Exactly one signal for the change from not ready to ready, and below exactly one
        // "status" command for one poll.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(rig.helper.operations(), std::vector<std::string>{"status"});
    }

    // What a second poll announces, by what changed in the helper's reply.
    // A reply that repeats the last one announces nothing but the poll
    // itself, so the window has nothing to redo.
    void pollsAnnounceOnlyWhatChanged_data() {
        QTest::addColumn<SnapshotChange>("change");
        // The names are written in sorted order, since the test sorts what it saw before it
        // compares. Signals of a part carry its class as a prefix, the model's own have none.
        QTest::addColumn<QStringList>("announced");
        QTest::newRow("nothing") << SnapshotChange([](Snapshot&) {}) << QStringList{};
        // Counts without a session are not shown, so they move nothing.
        QTest::newRow("traffic, no session")
            << SnapshotChange([](Snapshot& s) { s.download = 2'048; })
            << QStringList{"snapshotChanged"};
        // The plan decides the description as well: without an active plan it asks for attention
        // to the account whatever the state is, so both signals are due.
        QTest::newRow("plan") << SnapshotChange([](Snapshot& s) {
            s.active = false;
        }) << QStringList{"activeChanged", "connectionDescriptionChanged", "snapshotChanged"};
        QTest::newRow("state") << SnapshotChange([](Snapshot& s) { s.state = "connecting"; })
                               << QStringList{"connectionDescriptionChanged",
                                              "connectionStateChanged", "snapshotChanged",
                                              "stateChanged"};
        // An untouched settings form follows what the helper stores.
        QTest::newRow("preferences")
            << SnapshotChange([](Snapshot& s) { s.preferences.ipv4Only = true; })
            << QStringList{"SettingsForm::preferencesChanged", "snapshotChanged"};
        // A start time makes a session. The session time appears, and so do the counts that were
        // hidden until now, which is why trafficChanged comes although no count moved.
        QTest::newRow("session") << SnapshotChange([](Snapshot& s) {
            s.connectedAt = std::chrono::system_clock::now() - 90s;
        }) << QStringList{"sessionTimeChanged", "snapshotChanged", "trafficChanged"};
    }

    // The first poll sets the base, the row's change is made to what the helper will answer, and
    // the spies are attached only then, so they count what the second poll alone causes.
    void pollsAnnounceOnlyWhatChanged() {
        QFETCH(SnapshotChange, change);
        QFETCH(QStringList, announced);
        Rig rig;
        rig.poll();
        change(rig.helper.snapshot);
        // Every signal the model and its parts declare, but the poll's own
        // and the session's brackets around it; a part's by its class.
        std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
        auto& m = *rig.model;
        // A new part of the model has to be added here by hand, or its signals go unchecked.
        const std::vector<QObject*> watched{
            &m, m.session(), m.setup(), m.interfaceLanguage(), m.locationList(), m.settingsForm()};
        for (auto* object : watched) {
            const auto* meta = object->metaObject();
            // The last piece of the class name after "::", so a namespaced SettingsForm gives the
            // "SettingsForm::" that the rows use.
            const auto prefix =
                object == &m
                    ? QString()
                    : QString::fromLatin1(meta->className()).section(QStringLiteral("::"), -1) +
                          QStringLiteral("::");
            // Starting at methodOffset() skips what the class inherits, such as QObject's
            // destroyed().
            for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
                const auto method = meta->method(i);
                static const QList<QByteArray> polling{"polled", "updateBegins", "updateEnds"};
                if (method.methodType() != QMetaMethod::Signal || polling.contains(method.name()))
                    continue;
                // Held by pointer, because a QSignalSpy can be neither copied nor moved when the
                // vector grows.
                spies.emplace_back(prefix + QString::fromLatin1(method.name()),
                                   std::make_unique<QSignalSpy>(object, method));
            }
        }
        QSignalSpy polled(rig.model.get(), &AppModel::polled);
        rig.poll();
        // The poll's own signal is left out of the list and checked here, so an empty list cannot
        // come from a poll that did not happen.
        QCOMPARE(polled.count(), 1);
        QStringList seen;
        for (const auto& [name, spy] : spies) {
            if (spy->count() > 0)
                seen.push_back(name);
            // Each change may be announced once at most; a signal sent twice would make its
            // listeners do the same work twice.
            QVERIFY2(spy->count() <= 1, qPrintable(name));
        }
        seen.sort();
        QCOMPARE(seen, announced);
    }

    // The session time is the model's: "—" until a tunnel is up, then the
    // time since it came up, moved on by each poll while connected.
    void sessionTimeFollowsThePolls() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("connected");
        // The state is "connected" but the snapshot has no start time yet, so there is nothing to
        // count from and the dash stays.
        rig.poll();
        QCOMPARE(rig.model->sessionTime(), QString("\u2014"));
        rig.helper.snapshot.connectedAt = std::chrono::system_clock::now() - 3'600s;
        rig.poll();
        // The time was set 3,600 s back, which is 01:00:00; the pattern allows two seconds for a
        // slow machine.
        QVERIFY2(QRegularExpression("^01:00:0[0-2]$").match(rig.model->sessionTime()).hasMatch(),
                 qPrintable(rig.model->sessionTime()));
        QSignalSpy moved(rig.model.get(), &AppModel::sessionTimeChanged);
        // More than a whole second passes, so the text must differ at the next poll and the signal
        // has to come exactly once.
        QTest::qWait(1'100);
        rig.poll();
        QCOMPARE(moved.count(), 1);
        QVERIFY2(QRegularExpression("^01:00:0[1-4]$").match(rig.model->sessionTime()).hasMatch(),
                 qPrintable(rig.model->sessionTime()));
        rig.helper.snapshot = activatedSnapshot("disconnected");
        rig.poll();
        QCOMPARE(rig.model->sessionTime(), QString("\u2014"));
    }

    // A poll fails silently, as nobody asked for it. The same stopped helper does lead to a notice
    // when a command was sent, see unreachableHelperIsAServiceNotice.
    void failedPollClearsReadyWithoutANotice() {
        Rig rig;
        rig.poll();
        rig.helper.stop();
        rig.poll();
        QVERIFY(!rig.model->ready());
        QVERIFY(rig.model->noticeKey().isEmpty());
        // The last accepted snapshot stays on screen.
        QCOMPARE(rig.model->state(), QString("disconnected"));
    }

    void pollingLoopWaitsAnIntervalAfterEachPoll() {
        // True starts the model's own polling loop; the other tests leave it off and poll by hand,
        // so that they can count the commands exactly.
        Rig rig(true);
        rig.helper.script = [](const Command&) { return Answer{}.after(100); };
        // Four requests give three gaps to measure. The limit below is 145 instead of 150 ms to
        // allow for timers that fire a little early.
        QTRY_VERIFY_WITH_TIMEOUT(rig.helper.received().size() >= 4, 3'000);
        const auto& got = rig.helper.received();
        for (std::size_t i = 1; i < got.size(); ++i) {
            // 100 ms of reply plus 50 ms of interval: never overlapping.
            QVERIFY2(got[i].atMs - got[i - 1].atMs >= 145,
                     qPrintable(QString::number(got[i].atMs - got[i - 1].atMs)));
        }
    }

    // Every run moves the counter, so a status that was already on its way
    // when Connect was pressed cannot overwrite what the connect shows; a
    // poll sent while the connect runs is applied.
    void statusSentBeforeConnectIsDroppedButLaterPollsApply() {
        Rig rig;
        rig.poll();
        // The status answer takes 150 ms and the connect is left unanswered, so the connect is
        // still running when each of the two statuses arrives.
        rig.helper.script = [](const Command& command) {
            if (command.operation == "status")
                return Answer::with(replyIn("connecting"), 150);
            return Answer::never();
        };
        bool polled = false;
        rig.model->poll([&] { polled = true; });
        // Gives the status time to leave before Connect is pressed, and is well short of the 150
        // ms after which its answer comes.
        QTest::qWait(30);
        rig.model->toggle();
        QVERIFY(rig.model->session()->busy());
        QTRY_VERIFY(polled);
        // The late answer said "connecting" and was dropped, so state() is still what the first
        // poll brought. connectionState() says "connecting" because of the command that is
        // running, not because of the helper.
        QCOMPARE(rig.model->state(), QString("disconnected"));
        QCOMPARE(rig.model->connectionState(), QString("connecting"));
        // Sent after the connect moved the counter, so this answer is current and applies although
        // it has the same content as the dropped one.
        rig.poll();
        QCOMPARE(rig.model->state(), QString("connecting"));
    }

    void statusArrivingAfterCancelStartedIsDropped() {
        Rig rig;
        rig.poll();
        // The status is sent first but answered after 200 ms, the cancel is sent about 30 ms later
        // and answered after 20. The older question therefore gets the later answer.
        rig.helper.script = [](const Command& command) {
            if (command.operation == "status")
                return Answer::with(replyIn("connected"), 200);
            return Answer::with(replyIn("disconnected"), 20);
        };
        bool polled = false;
        rig.model->poll([&] { polled = true; });
        QTest::qWait(30);
        bool cancelled = false;
        rig.model->cancel([&] { cancelled = true; });
        // Waits for both callbacks, so the state is checked after the stale "connected" has
        // arrived and not merely before it. The callback of a dropped poll still runs.
        QTRY_VERIFY(cancelled && polled);
        QCOMPARE(rig.model->state(), QString("disconnected"));
    }

    void connectReplyAfterCancelChangesNothing() {
        Rig rig;
        rig.poll();
        // The connect takes 300 ms and the cancel 20, so the connect's "connected" arrives long
        // after the cancel is finished.
        rig.helper.script = [](const Command& command) {
            if (command.operation == "connect")
                return Answer::with(replyIn("connected"), 300);
            return Answer::with(replyIn("disconnected"), 20);
        };
        bool connectDone = false;
        rig.model->toggle([&] { connectDone = true; });
        QCOMPARE(rig.model->connectionState(), QString("connecting"));
        QCOMPARE(rig.model->buttonAction(), QString("cancel"));
        QTest::qWait(30);
        bool cancelled = false;
        // The same toggle now cancels, as buttonAction() announced: what it does depends on the
        // connect that is still running.
        rig.model->toggle([&] { cancelled = true; });
        QCOMPARE(rig.model->connectionState(), QString("cancelling"));
        QTRY_VERIFY(cancelled);
        QVERIFY(!rig.model->session()->busy());
        QVERIFY(!rig.model->session()->cancelling());
        QCOMPARE(rig.model->state(), QString("disconnected"));
        // Attached after the cancel has finished, so it counts only what the late connect reply
        // does. That has to be nothing: no busy flicker, no state and no notice.
        QSignalSpy busy(rig.model->session(), &HelperSession::busyChanged);
        QTRY_VERIFY(connectDone);
        QCOMPARE(rig.model->state(), QString("disconnected"));
        QCOMPARE(busy.count(), 0);
        QVERIFY(rig.model->noticeKey().isEmpty());
    }

    // The counter moves once as soon as the cancel starts and once more by the time its reply is
    // handled. A status that carries the number from before either step is out of date.
    void cancelMovesTheSequenceTwice() {
        Rig rig;
        rig.poll();
        const auto before = rig.model->session()->sequence();
        bool done = false;
        rig.model->cancel([&] { done = true; });
        QCOMPARE(rig.model->session()->sequence(), before + 1);
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->session()->sequence(), before + 2);
    }

    void connectWithoutSelectionSendsNothing() {
        Rig rig;
        // Both are emptied, because a selection can come from the helper's choice or from the
        // first available node, see selectionFallsBack.
        rig.helper.snapshot.nodes.clear();
        rig.helper.snapshot.selectedNodeId.reset();
        rig.poll();
        QVERIFY(rig.model->selected().isEmpty());
        bool done = false;
        rig.model->toggle([&] { done = true; });
        // Checked without waiting: the callback runs inside toggle() even though nothing is sent,
        // so a caller that waits for it is not left hanging.
        QVERIFY(done);
        QVERIFY(!rig.model->session()->busy());
        QCOMPARE(rig.sent("connect"), 0u);
    }

    void connectSendsTheSelectedNode() {
        Rig rig;
        rig.poll();
        // A node other than the helper's own choice, "de-1", so the command checked below must
        // carry the model's selection.
        rig.model->setSelected("nl-1");
        bool done = false;
        rig.model->toggle([&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.helper.received().back().command.nodeId, std::optional<std::string>("nl-1"));
    }

    // Of these rows only one sends a command: connected, with a node other than the one in use.
    // Otherwise the pick is kept for later or changes nothing.
    void pickingALocation_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<bool>("sends");
        QTest::newRow("disconnected") << "disconnected"
                                      << "nl-1" << false;
        QTest::newRow("connected, another node") << "connected"
                                                 << "nl-1" << true;
        QTest::newRow("connected, the helper's own choice") << "connected"
                                                            << "de-1" << false;
        QTest::newRow("connecting") << "connecting"
                                    << "nl-1" << false;
    }

    void pickingALocation() {
        QFETCH(QString, state);
        QFETCH(QString, picked);
        QFETCH(bool, sends);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot(state.toStdString());
        rig.poll();
        // The reply is held back for 100 ms, so "switching" can still be seen right after the
        // pick.
        rig.helper.script = [](const Command&) { return Answer{}.after(100); };
        rig.model->setSelected(picked);
        rig.model->locationChanged(picked, [] {});
        if (sends)
            QCOMPARE(rig.model->connectionState(), QString("switching"));
        // Gives a command time to reach the helper, so that a count of zero means that none was
        // sent and not that it is still on its way.
        QTest::qWait(20);
        QCOMPARE(rig.sent("connect"), sends ? 1u : 0u);
        if (sends) {
            QCOMPARE(rig.helper.received().back().command.nodeId,
                     std::optional<std::string>(picked.toStdString()));
        }
    }

    // A preferences or rename command holds the polls back while it runs. A connect does not,
    // since its progress is shown through the polls.
    void pollsPauseForCommandsButNotForConnect_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("polls");
        QTest::newRow("preferences") << "preferences" << false;
        QTest::newRow("rename") << "rename" << false;
        QTest::newRow("connect") << "connect" << true;
    }

    void pollsPauseForCommandsButNotForConnect() {
        QFETCH(QString, operation);
        QFETCH(bool, polls);
        Rig rig;
        rig.poll();
        // Statuses are answered at once and the command is not, so it stays pending for the rest
        // of the test.
        rig.helper.script = [&](const Command& command) {
            return command.operation == "status" ? Answer{} : Answer::never();
        };
        rig.model->run(Command{.operation = operation.toStdString(), .nodeId = "de-1"}, {});
        // The first status and the command. Waiting for both makes sure that the command is out
        // before the next poll is tried.
        QTRY_COMPARE(rig.helper.received().size(), 2u);
        rig.poll();
        // The count stays at 1, from the first poll, when the pending command holds polls back,
        // and rises to 2 beside a connect.
        QCOMPARE(rig.sent("status"), polls ? 2u : 1u);
    }

    void pollsPauseWhileCancelling() {
        Rig rig;
        rig.poll();
        // An unanswered cancel keeps the model cancelling, and the status count must stay at the
        // one from the first poll.
        rig.helper.script = [](const Command& c) {
            return c.operation == "cancel" ? Answer::never() : Answer{};
        };
        rig.model->cancel([] {});
        rig.poll();
        QCOMPARE(rig.sent("status"), 1u);
    }

    void runIsRefusedWhileBusy() {
        Rig rig;
        rig.poll();
        rig.helper.script = [](const Command& c) {
            return c.operation == "refresh" ? Answer::never() : Answer{};
        };
        // The unanswered refresh keeps the session busy. The second run() returns false and its
        // command is dropped, not queued, which the wait and the count below confirm.
        QVERIFY(rig.model->run(Command{.operation = "refresh"}, {}));
        QVERIFY(!rig.model->run(Command{.operation = "rename", .deviceName = "x"}, {}));
        QTest::qWait(30);
        QCOMPARE(rig.sent("rename"), 0u);
    }

    void selectionFallsBack() {
        Rig rig;
        rig.poll();
        rig.model->setSelected("nl-1");
        // The helper still names "de-1" as its choice, but the user's pick stands as long as its
        // node is in the list.
        rig.poll();
        QCOMPARE(rig.model->selected(), QString("nl-1"));

        // The chosen node is gone: the helper's choice.
        rig.helper.snapshot.nodes = {node("de-1", "Frankfurt", "Germany"),
                                     node("fr-1", "Paris", "France")};
        rig.poll();
        QCOMPARE(rig.model->selected(), QString("de-1"));

        // No choice from the helper either: the first available node.
        rig.helper.snapshot.nodes = {node("fr-1", "Paris", "France", false),
                                     node("it-1", "Milan", "Italy")};
        rig.helper.snapshot.selectedNodeId.reset();
        rig.poll();
        QCOMPARE(rig.model->selected(), QString("it-1"));

        // One node, and it is unavailable: the selection is empty instead of naming a node that
        // cannot be used. The same rule made the step before pass over "fr-1" for "it-1".
        rig.helper.snapshot.nodes = {node("fr-1", "Paris", "France", false)};
        rig.poll();
        QVERIFY(rig.model->selected().isEmpty());
    }

    // The nodes are given out of order on purpose, one without an address and one marked as a test
    // node.
    void locationsAreFilteredAndSortedByScalars() {
        Rig rig;
        auto noAddress = node("xx-1", "Nowhere", "Atlantis");
        noAddress.address.reset();
        // "É" decomposed must sort where its composed form sorts: after "Z".
        auto decomposed = node("fr-2", "E\u0301vry", "France");
        rig.helper.snapshot.nodes = {
            node("t-1", "Lab", "Austria", true, true), noAddress,
            node("fr-1", "Zurich", "France"),          decomposed,
            node("de-1", "Frankfurt", "Germany"),      node("de-2", "Frankfurt", "Germany")};
        rig.poll();
        std::vector<std::string> ids;
        for (const auto& n : rig.model->locationList()->listed())
            ids.push_back(n.id);
        // Ordered by country, then by city: Zurich comes before Évry because "Z" is U+005A and "É"
        // is U+00C9. The node without an address is left out, and the test node comes last
        // although Austria would be first.
        QCOMPARE(ids, (std::vector<std::string>{"fr-1", "fr-2", "de-1", "de-2", "t-1"}));
    }

    void locationNames() {
        Rig rig;
        auto offline = node("de-1", "Frankfurt", "Germany", false);
        auto unknown = node("q-1", "Somewhere", "Elsewhere");
        // No country has this code, so there is no translation and the name that the service sent
        // is shown.
        unknown.countryCode = "QQ";
        rig.helper.snapshot.nodes = {offline, unknown, node("t-1", "Lab", "Austria", true, true)};
        rig.poll();
        QCOMPARE(rig.model->locationList()->name(offline),
                 QString("Frankfurt, Germany \u00b7 unavailable"));
        QCOMPARE(rig.model->locationList()->name(unknown), QString("Somewhere, Elsewhere"));
        // A test node gets one fixed text in place of its city and country. Here it is found by
        // its id, above by the node itself.
        QCOMPARE(rig.model->locationList()->name(QString("t-1")), QString("Internal test"));
        // Two steps: setCode() chooses the language and load() brings in its texts. Names built
        // before load() would not be the new language's.
        rig.model->interfaceLanguage()->setCode("de");
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.model->locationList()->name(node("nl-1", "Amsterdam", "Netherlands")),
                 QString("Amsterdam, Niederlande"));
    }

    // The plan in the sidebar: each date as the chosen language writes a
    // long date, without the weekday; a new language redraws it.
    void planLinesInTheInterfaceLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("en") << "en"
                            << QStringList{"Renews on February 1, 2100",
                                           "Complimentary until March 2, 2100"};
        QTest::newRow("de") << "de"
                            << QStringList{"Verlängert sich am 1. Februar 2100",
                                           "Kostenlos bis 2. März 2100"};
        QTest::newRow("ja") << "ja" << QStringList{"2100年2月1日に更新", "2100年3月2日まで無料"};
        QTest::newRow("ru") << "ru"
                            << QStringList{"Продлевается 1 февраля 2100 г.",
                                           "Бесплатно до 2 марта 2100 г."};
    }

    void planLinesInTheInterfaceLanguage() {
        QFETCH(QString, language);
        QFETCH(QStringList, lines);
        // The shipped translations, not the installation's few.
        Rig rig(false, [](AppEnvironment& e) {
            e.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
        });
        rig.poll();
        // A snapshot without a plan gives no lines at all, unlike the empty plan further down,
        // which gives one line saying that there is none.
        QCOMPARE(rig.model->planLines(), QStringList{});  // no plan told yet
        QSignalSpy changed(rig.model.get(), &AppModel::planLinesChanged);
        // Noon UTC: the same calendar day in every zone a test runs in.
        rig.helper.snapshot.plan =
            PlanSummary{.status = "active",
                        .periodEnd = SystemTime{std::chrono::seconds{4'105'166'400}},
                        .complimentaryUntil = SystemTime{std::chrono::seconds{4'107'672'000}}};
        rig.poll();
        // One signal for the plan, though both of its dates are new.
        QCOMPARE(changed.count(), 1);
        // The language changes after the plan has arrived and no poll follows, so the lines must
        // be built again from the plan the model keeps. The two times are 2,505,600 s apart, or 29
        // days: from February 1 to March 2, as February 2100 has 28 days.
        rig.model->interfaceLanguage()->setCode(language);
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.model->planLines(), lines);

        // A plan was told, but without a status or dates.
        rig.helper.snapshot.plan = PlanSummary{};
        rig.poll();
        QCOMPARE(rig.model->planLines(),
                 QStringList{rig.model->interfaceLanguage()->t("plan.none")});
    }

    // Where the weekday stands differs: English puts it first with a comma, Korean and Turkish put
    // it last. Taking it out has to remove its separator too, which is why these texts are
    // compared whole.
    void longDatesLeaveOutTheWeekday_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("date");
        QTest::newRow("en") << "en"
                            << "February 4, 2027";
        // U+0664 is the digit 4 and U+0662 U+0660 U+0662 U+0667 spell 2027 in Arabic-Indic digits,
        // written as escapes so that an editor does not reorder the line.
        QTest::newRow("ar") << "ar"
                            << QString::fromUtf8(
                                   "\u0664 \u0641\u0628\u0631\u0627\u064a\u0631 "
                                   "\u0662\u0660\u0662\u0667");
        QTest::newRow("ko") << "ko" << QString::fromUtf8("2027년 2월 4일");
        QTest::newRow("tr") << "tr"
                            << "4 Şubat 2027";
        QTest::newRow("zh-Hans") << "zh-Hans" << QString::fromUtf8("2027年2月4日");
        QTest::newRow("hi") << "hi" << QString::fromUtf8("4 फ़रवरी 2027");
    }

    void longDatesLeaveOutTheWeekday() {
        QFETCH(QString, locale);
        QFETCH(QString, date);
        QCOMPARE(longDate(QLocale(locale), QDate(2027, 2, 4)), date);
    }

    // What the service and the helper send is shown with its control
    // characters and direction overrides written out.
    void serviceTextIsShownWithItsControlsWrittenOut() {
        Rig rig;
        rig.helper.snapshot.nodes = {node("x-1", "Evil\x1b[2J\nName\u202e", "Germany")};
        rig.poll();
        QCOMPARE(rig.model->locationList()->name(QString("x-1")),
                 QString("Evil\\u001B[2J\\u000AName\\u202E, Germany"));
        // The same rule for the text of an error, which reaches the screen by another way than a
        // node's name.
        rig.helper.script = [&](const Command&) {
            return Answer::with(Reply{.ok = false,
                                      .snapshot = rig.helper.snapshot,
                                      .error = "\x1b[31mred\x1b[0m",
                                      .code = std::nullopt});
        };
        bool done = false;
        rig.model->run(Command{.operation = "refresh"}, [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->errorDetails(), QString("\\u001B[31mred\\u001B[0m"));
    }

    void revokedSignInIsHandledOnce() {
        Rig rig;
        rig.poll();
        // Another page and a typed code are set up first, so the checks show that losing the
        // sign-in leads back to the connection page and clears the code.
        rig.model->setPage("settings");
        rig.model->setActivationCode("CODE-123");
        rig.helper.snapshot.reauthRequired = true;
        rig.helper.snapshot.suggestedDeviceName = "Suggested";
        rig.poll();
        QCOMPARE(rig.model->noticeKey(), QString("auth.revoked"));
        QCOMPARE(rig.model->page(), QString("connection"));
        QVERIFY(rig.model->activationCode().isEmpty());
        QCOMPARE(rig.model->deviceName(), QString("Suggested"));
        // reauthRequired stays true in the helper's snapshot. The second poll must not take it for
        // a new event, or it would bring back the dismissed notice and replace the name that was
        // typed meanwhile.
        rig.model->dismissNotice();
        rig.model->setDeviceName("Mine");
        rig.poll();
        QVERIFY(rig.model->noticeKey().isEmpty());
        QCOMPARE(rig.model->deviceName(), QString("Mine"));
    }

    void typedNameIsNotOverwritten() {
        Rig rig;
        rig.poll();
        // The helper still says "Laptop". A poll writes into the field only while the user has not
        // changed it.
        rig.model->settingsForm()->setRename("Typing");
        rig.poll();
        QCOMPARE(rig.model->settingsForm()->rename(), QString("Typing"));
    }

    void failedReplySetsNoticeAndDetails() {
        Rig rig;
        rig.poll();
        rig.helper.script = [&](const Command&) {
            // A refusal without a code: the notice is chosen without one, and the helper's own
            // sentence is kept beside it as the details.
            return Answer::with(Reply{.ok = false,
                                      .snapshot = rig.helper.snapshot,
                                      .error = "Enter a device name.",
                                      .code = std::nullopt});
        };
        bool done = false;
        rig.model->run(Command{.operation = "rename", .deviceName = ""}, [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeKey(), QString("error.name"));
        QCOMPARE(rig.model->errorDetails(), QString("Enter a device name."));
        QVERIFY(!rig.model->session()->busy());
    }

    // Split tunnelling's refusals have texts of their own: "unavailable" in
    // them is not a location that is offline.
    void failedRepliesNameTheirOwnNotice() {
        const std::pair<std::string, QString> cases[] = {
            {std::string{splitTexts::noCgroups}, QString::fromUtf8(splitTexts::noCgroupsKey)},
            {std::string{splitTexts::noMatching}, QString::fromUtf8(splitTexts::noMatchingKey)},
            {"This location is unavailable right now.", "location.offline"},
        };
        // The command is the same in each case, so the error text alone decides which key is
        // shown. A fresh rig for each keeps one case's notice out of the next.
        for (const auto& [error, key] : cases) {
            Rig rig;
            rig.poll();
            // The init capture makes a variable of its own for the lambda, as `error` is a
            // structured binding.
            rig.helper.script = [&rig, error = error](const Command&) {
                return Answer::with(
                    Reply{.ok = false, .snapshot = rig.helper.snapshot, .error = error});
            };
            bool done = false;
            rig.model->run(
                Command{.operation = "preferences", .preferences = rig.helper.snapshot.preferences},
                [&] { done = true; });
            QTRY_VERIFY(done);
            QCOMPARE(rig.model->noticeKey(), key);
            QCOMPARE(rig.model->errorDetails(), QString::fromStdString(error));
        }
    }

    void unreachableHelperIsAServiceNotice() {
        Rig rig;
        rig.poll();
        // Nothing answers on the socket any more, so the error comes from the app's own client and
        // not from a reply, as the "ClientError.invalid: " before the message shows.
        rig.helper.stop();
        bool done = false;
        rig.model->run(Command{.operation = "refresh"}, [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeKey(), QString("error.service"));
        QCOMPARE(rig.model->errorDetails(),
                 QString("ClientError.invalid: ") + QString::fromUtf8(enableServiceMessage.data()));
        QCOMPARE(rig.model->notice(), QString("The VPN service is not available."));
    }

    void cancelledReplyShowsNothing() {
        Rig rig;
        rig.poll();
        // The reply is a success that carries the code "CANCELLED". A connect that the user gave
        // up is no error, so the notice stays empty.
        rig.helper.script = [&](const Command&) {
            return Answer::with(
                Reply{.ok = true, .snapshot = rig.helper.snapshot, .code = "CANCELLED"});
        };
        bool done = false;
        rig.model->run(Command{.operation = "connect", .nodeId = "de-1"}, [&] { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(rig.model->noticeKey().isEmpty());
    }

    void activationClearsTheCodeOnSuccess() {
        Rig rig;
        // An empty snapshot has no device, which makes hasDevice() below a sign that the
        // activation reply was applied.
        rig.helper.snapshot = Snapshot{};
        rig.helper.snapshot.state = "unactivated";
        rig.poll();
        rig.model->setActivationCode("  ABCD-EFGH ");
        rig.helper.script = [](const Command&) { return Answer::with(replyIn("disconnected")); };
        rig.model->activate();
        QTRY_VERIFY(rig.model->hasDevice());
        QVERIFY(rig.model->activationCode().isEmpty());
        const auto& sent = rig.helper.received().back().command;
        // The code travels exactly as typed, spaces included; the model does not trim it.
        QCOMPARE(sent.activationCode, std::optional<std::string>("  ABCD-EFGH "));
        // Nobody typed a name, so the one the model starts with is sent, see initialValues.
        QCOMPARE(sent.deviceName, std::optional<std::string>("Test Host"));
    }

    void disconnectShowsDisconnectingAtOnce() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        rig.helper.script = [](const Command&) {
            return Answer::with(replyIn("disconnected"), 50);
        };
        bool done = false;
        rig.model->toggle([&] { done = true; });
        // Here state() itself changes before the reply, while a running connect shows in
        // connectionState() and leaves state() alone. The button offers "wait", as a disconnect is
        // not something to cancel.
        QCOMPARE(rig.model->state(), QString("disconnecting"));
        QCOMPARE(rig.model->buttonAction(), QString("wait"));
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->state(), QString("disconnected"));
    }

    void connectionDescription_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("testing");
        QTest::addColumn<QString>("text");
        // The state is "connected" in this row too: a plan that is not active wins over the state.
        QTest::newRow("no plan") << "connected" << false << false << "Your account needs attention";
        QTest::newRow("connected") << "connected" << true << false << "Connected to Frankfurt";
        QTest::newRow("connected to a test node")
            << "connected" << true << true << "Connected to Internal test";
        QTest::newRow("connecting") << "connecting" << true << false << "Connecting";
        QTest::newRow("disconnected") << "disconnected" << true << false << "Ready to connect";
    }

    void connectionDescription() {
        QFETCH(QString, state);
        QFETCH(bool, active);
        QFETCH(bool, testing);
        QFETCH(QString, text);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot(state.toStdString());
        rig.helper.snapshot.active = active;
        // The first node is the selected one, as "Frankfurt" in the rows shows, so marking it as a
        // test node changes the name in the description.
        rig.helper.snapshot.nodes[0].testing = testing;
        rig.poll();
        QCOMPARE(rig.model->connectionDescription(), text);
    }

    void textsFallBackToEnglishThenTheKey() {
        Rig rig;
        rig.model->interfaceLanguage()->setCode("de");
        // Attached after setCode() and before load(), so the single signal belongs to loading the
        // texts.
        QSignalSpy texts(rig.model->interfaceLanguage(), &InterfaceLanguage::translationsChanged);
        rig.model->interfaceLanguage()->load();
        QCOMPARE(texts.count(), 1);
        // The rig's small German file has this text but not "button.connect", which therefore
        // comes from English. A key that no language has is returned as it is, so a gap shows up
        // on screen instead of as an empty label.
        QCOMPARE(rig.model->interfaceLanguage()->t("state.connected"), QString("Verbunden"));
        QCOMPARE(rig.model->interfaceLanguage()->t("button.connect"), QString("Connect"));
        QCOMPARE(rig.model->interfaceLanguage()->t("no.suchKey"), QString("no.suchKey"));
    }

    void languageChoice() {
        Rig rig(false, [](AppEnvironment& e) { e.systemLanguages = {"pt-PT", "en-US"}; });
        // "pt-PT" is not offered, but its language is: the nearest variant of the first choice
        // wins over an exact match further down the list, here "en-US".
        QCOMPARE(rig.model->interfaceLanguage()->code(), QString("pt-BR"));
        // Anything written to the language goes through the same matching,
        // so no text ever reaches the locale file path unchecked.
        rig.model->interfaceLanguage()->setCode("../../etc/passwd");
        QCOMPARE(rig.model->interfaceLanguage()->code(), QString("en"));
        rig.model->interfaceLanguage()->setCode("ar");
        QVERIFY(rig.model->interfaceLanguage()->rightToLeft());
        rig.model->interfaceLanguage()->load();
        rig.model->interfaceLanguage()->store();
        // Reads the file through a QSettings of its own, so the check covers what reached the disk
        // and not what the model remembers.
        const QSettings stored(rig.install.path("config/quorvane.conf"), QSettings::IniFormat);
        QCOMPARE(stored.value("language").toString(), QString("ar"));

        // A stored choice wins over the system's languages.
        AppModel again(
            [&] {
                // A second model on the same installation folder plays the part of the next start.
                auto environment = rig.install.environment(quickTimeouts);
                environment.systemLanguages = {"de-DE"};
                return environment;
            }(),
            false);
        QCOMPARE(again.interfaceLanguage()->code(), QString("ar"));
    }

    // Nothing to copy without an error's details; with them, the app's
    // version leads, and a helper that cannot be asked adds nothing.
    void copyDetails() {
        auto desktop = std::make_shared<FakeDesktop>();
        Rig rig(false, [&](AppEnvironment& e) { e.desktop = desktop; });
        // Text put there beforehand, together with the copy counter, tells "nothing copied" from
        // "copied an empty text".
        desktop->clipboard = "untouched";
        rig.model->copyDetails();
        QCOMPARE(desktop->clipboard, QString("untouched"));
        QCOMPARE(desktop->copies, 0);
        rig.helper.stop();
        bool done = false;
        rig.model->run(Command{.operation = "refresh"}, [&] { done = true; });
        QTRY_VERIFY(done);
        rig.model->copyDetails();
        const auto details = QString("Quorvane Linux 0.1.1\nClientError.invalid: ") +
                             QString::fromUtf8(enableServiceMessage.data());
        QCOMPARE(desktop->clipboard, details);
        // Leaves time for a report to be added. The helper is stopped, so the text stays as it
        // was, and the counter shows that it was not even written a second time.
        QTest::qWait(100);
        QCOMPARE(desktop->clipboard, details);
        QCOMPARE(desktop->copies, 1);
    }

    // The helper's report is added only to what the app copied: something
    // the user copied while the helper was asked stays on the clipboard.
    void theReportLeavesALaterCopyAlone() {
        auto desktop = std::make_shared<FakeDesktop>();
        Rig rig(false, [&](AppEnvironment& e) { e.desktop = desktop; });
        rig.poll();
        rig.model->copyDiagnostics();
        // The version is on the clipboard at once, before the helper has been asked for its
        // report.
        QCOMPARE(desktop->clipboard, QString("Quorvane Linux 0.1.1"));
        // Set without going back to the event loop, so this is certain to happen between the app's
        // copy and the helper's answer.
        desktop->clipboard = "the user's own";
        // The notice marks the end of the copy, so the clipboard is checked after the moment when
        // the report would have been added.
        QTRY_COMPARE(rig.model->noticeKey(), QString("help.copied"));
        QCOMPARE(desktop->clipboard, QString("the user's own"));

        // The same call again with nobody touching the clipboard in between: now the report does
        // follow the version.
        rig.model->copyDiagnostics();
        QTRY_VERIFY(desktop->clipboard.startsWith("Quorvane Linux 0.1.1\n\nDiagnostics of "));
        QVERIFY(desktop->clipboard.contains("\nChecks:\n  ok     helper"));
    }

    // The report follows the details once the helper has answered.
    void copyDetailsAddsTheHelpersReport() {
        Rig rig;
        rig.helper.script = [&](const Command& command) {
            // Diagnostics are answered with a single failed check and other commands with an
            // error, because copyDetails() needs an error's details to start from.
            if (command.operation == "diagnostics") {
                Reply reply{.ok = true, .snapshot = rig.helper.snapshot};
                reply.diagnostics = Diagnostics{.checks = {Check{.name = "gateway",
                                                                 .status = "failed",
                                                                 .detail = "It did not answer.",
                                                                 .fix = "Choose another."}}};
                return Answer::with(reply);
            }
            return Answer::with(
                Reply{.ok = false, .snapshot = rig.helper.snapshot, .error = "Nope."});
        };
        bool done = false;
        rig.model->run(Command{.operation = "refresh"}, [&] { done = true; });
        QTRY_VERIFY(done);
        auto* clipboard = QGuiApplication::clipboard();
        rig.model->copyDetails();
        // Checked before the event loop runs again, so the helper cannot have answered yet. The
        // report is added later, after a blank line.
        QCOMPARE(clipboard->text(), QString("Quorvane Linux 0.1.1\nNope."));
        // A failed check is written as one line, with what is wrong followed by what to do about
        // it.
        QTRY_VERIFY(clipboard->text().contains("Problem: It did not answer. Choose another."));
        QVERIFY(clipboard->text().startsWith("Quorvane Linux 0.1.1\nNope.\n\nDiagnostics of "));
    }

    void openBuildsWebsiteLinks() {
        Rig rig;
        UrlCatcher catcher;
        // No fake desktop here, so the link takes the real way through QDesktopServices and the
        // handler catches it before a browser opens. The handler is registered for the whole
        // process and must be removed before the catcher goes out of scope.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        rig.model->open("/account/support");
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl("https://www.example.test/account/support")});
    }

    // The account page goes to the browser as the website's address, and
    // nothing is said; only an address of the website is ever handed over.
    void openHandsTheAccountPageToTheBrowser() {
        auto desktop = std::make_shared<FakeDesktop>();
        Rig rig(false, [&](AppEnvironment& e) { e.desktop = desktop; });
        rig.poll();
        rig.model->open("/account");
        QCOMPARE(desktop->opened, QList<QUrl>{QUrl("https://www.example.test/account")});
        QCOMPARE(rig.model->noticeKey(), QString());
        // With a space in it the path does not make an address that is accepted, so nothing more
        // is opened and the list keeps its one entry.
        rig.model->open("/account support");
        QCOMPARE(desktop->opened.size(), 1);
    }

    // With no browser to take the address, the notice says so and carries
    // the address to copy.
    void openWithoutABrowserSaysSo() {
        auto desktop = std::make_shared<FakeDesktop>();
        // The fake still records the address it was asked to open; it only reports that nothing
        // took it.
        desktop->hasBrowser = false;
        Rig rig(false, [&](AppEnvironment& e) { e.desktop = desktop; });
        rig.poll();
        rig.model->open("/account");
        QCOMPARE(desktop->opened, QList<QUrl>{QUrl("https://www.example.test/account")});
        QCOMPARE(rig.model->noticeKey(), QString("error.noBrowser"));
        QCOMPARE(rig.model->noticeAddress(), QString("https://www.example.test/account"));
        // The address is offered by a value of its own and not as an error's details, so the two
        // ways of copying do not mix.
        QVERIFY(!rig.model->hasErrorDetails());
        rig.model->copyAddress();
        QCOMPARE(desktop->clipboard, QString("https://www.example.test/account"));
        // The next command clears it with the notice.
        bool done = false;
        rig.model->run(Command{.operation = "refresh"}, [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeAddress(), QString());
        // Emptied first, so the check below shows that copyAddress() writes nothing once the
        // address has gone with its notice.
        desktop->clipboard.clear();
        rig.model->copyAddress();
        QCOMPARE(desktop->clipboard, QString());
    }

    // What the app keeps of its own, under the keys a next start reads: the
    // confirmed language, the notifications switch, the pinned and recent
    // locations; an unconfirmed language choice is not kept.
    void whatIsStored() {
        auto desktop = std::make_shared<FakeDesktop>();
        Rig rig(false, [&](AppEnvironment& e) { e.desktop = desktop; });
        // A reference to what the fake keeps, so each check below sees the current state of the
        // settings and not a copy from the start.
        auto& stored = desktop->storage.stored;
        QVERIFY(stored.isEmpty());
        rig.model->interfaceLanguage()->setCode("de");
        rig.model->interfaceLanguage()->load();
        // Choosing and loading a language only shows it. It is kept when store() confirms the
        // choice.
        QVERIFY(!stored.contains("language"));
        rig.model->interfaceLanguage()->store();
        QCOMPARE(stored.value("language"), QVariant(QString("de")));

        QVERIFY(rig.model->notificationsEnabled());
        QSignalSpy notifications(rig.model.get(), &AppModel::notificationsEnabledChanged);
        rig.model->setNotificationsEnabled(false);
        // The second call sets the value it already has and must not announce anything, so one
        // signal is expected.
        rig.model->setNotificationsEnabled(false);
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(stored.value("notifications"), QVariant(false));

        rig.helper.snapshot = activatedSnapshot("connected");
        rig.helper.snapshot.selectedNodeId = "de-1";
        // Polling a connected snapshot is what puts its node in the recent list; no call names it.
        rig.poll();
        rig.model->locationList()->setPinned("nl-1", true);
        QCOMPARE(stored.value("pinnedLocations").toStringList(), QStringList{"nl-1"});
        QCOMPARE(stored.value("recentLocations").toStringList(), QStringList{"de-1"});

        // A next start reads them back, the language over the system's.
        AppModel again(
            [&] {
                auto environment = rig.install.environment(quickTimeouts);
                environment.systemLanguages = {"fr-FR"};
                // The same fake desktop and with it the same storage, as a restart would find it.
                environment.desktop = desktop;
                return environment;
            }(),
            false);
        QCOMPARE(again.interfaceLanguage()->code(), QString("de"));
        QVERIFY(!again.notificationsEnabled());
        QCOMPARE(again.locationList()->pinned(), QStringList{"nl-1"});
        QCOMPARE(again.locationList()->recent(), QStringList{"de-1"});
    }

    // Connected nodes are remembered, most recent first; pinned ones lead
    // the menu's list; both survive a restart.
    void recentAndPinnedLocations() {
        Rig rig;
        rig.helper.snapshot.nodes.push_back(node("us-1", "New York", "United States"));
        // Same nodes, now connected. The poll below then takes "de-1", the helper's choice, as the
        // first recent location.
        rig.helper.snapshot = [&] {
            auto snapshot = rig.helper.snapshot;
            snapshot.state = "connected";
            return snapshot;
        }();
        rig.poll();
        QCOMPARE(rig.model->locationList()->recent(), QStringList{"de-1"});
        rig.helper.snapshot.selectedNodeId = "nl-1";
        rig.poll();
        // A second poll with the same node must not list it twice.
        rig.poll();
        QCOMPARE(rig.model->locationList()->recent(), (QStringList{"nl-1", "de-1"}));
        rig.model->locationList()->setPinned("us-1", true);
        rig.model->locationList()->setPinned("nl-1", true);
        QStringList listed;
        for (const auto& n : rig.model->locationList()->menu())
            listed << QString::fromStdString(n.id);
        // The pinned ones come in the order they were pinned, then the recent ones. "nl-1" is both
        // and appears once, in its pinned place.
        QCOMPARE(listed, (QStringList{"us-1", "nl-1", "de-1"}));

        // Built from the same installation folder, so it reads the settings that the first model
        // wrote.
        AppModel again(rig.install.environment(quickTimeouts), false);
        QCOMPARE(again.locationList()->pinned(), (QStringList{"us-1", "nl-1"}));
        QCOMPARE(again.locationList()->recent(), (QStringList{"nl-1", "de-1"}));
        rig.model->locationList()->setPinned("us-1", false);
        QCOMPARE(rig.model->locationList()->pinned(), QStringList{"nl-1"});
    }

    // From the menu: a connect while disconnected, one switch while
    // connected, nothing for the node already in use.
    void connectToFromTheMenu_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("node");
        QTest::addColumn<int>("connects");
        QTest::newRow("disconnected") << "disconnected"
                                      << "nl-1" << 1;
        QTest::newRow("connected, another") << "connected"
                                            << "nl-1" << 1;
        QTest::newRow("connected, the same") << "connected"
                                             << "de-1" << 0;
        QTest::newRow("connecting") << "connecting"
                                    << "nl-1" << 0;
        // Disconnected, where a known node would be connected to: the only reason to send nothing
        // is that the id is not in the list.
        QTest::newRow("unknown node") << "disconnected"
                                      << "xx-9" << 0;
    }

    void connectToFromTheMenu() {
        QFETCH(QString, state);
        QFETCH(QString, node);
        QFETCH(int, connects);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot(state.toStdString());
        rig.poll();
        rig.model->connectTo(node);
        // Long enough for a second command to show up, so the count also rules out a switch that
        // is sent twice.
        QTest::qWait(100);
        QCOMPARE(rig.sent("connect"), static_cast<std::size_t>(connects));
        if (connects) {
            QCOMPARE(rig.helper.received().back().command.nodeId,
                     std::optional<std::string>(node.toStdString()));
        }
    }

    // Cities that name a time zone are translated from the locale data,
    // like countries; others keep the service's name.
    void cityNamesFromTheLocaleData_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("amsterdam");
        QTest::addColumn<QString>("frankfurt");
        // Amsterdam has a time zone, Europe/Amsterdam, and so a name in the locale data. Frankfurt
        // has none, as Germany's zone is named after Berlin, so its name stays in Latin letters in
        // the rows below.
        QTest::newRow("en") << "en"
                            << "Amsterdam, Netherlands"
                            << "Frankfurt, Germany";
        // Right to left as a whole, though the service's city is in Latin
        // letters: the right-to-left mark leads.
        QTest::newRow("ar") << "ar" << QString::fromUtf8("\u200fأمستردام، هولندا")
                            << QString::fromUtf8("\u200fFrankfurt، ألمانيا");
        // The language also sets the order and the separator: Japanese puts the country first and
        // uses its own comma.
        QTest::newRow("ja") << "ja" << QString::fromUtf8("オランダ、アムステルダム")
                            << QString::fromUtf8("ドイツ、Frankfurt");
    }

    void cityNamesFromTheLocaleData() {
        QFETCH(QString, language);
        QFETCH(QString, amsterdam);
        QFETCH(QString, frankfurt);
        Rig rig(false, [](AppEnvironment& e) {
            e.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
        });
        rig.poll();
        rig.model->interfaceLanguage()->setCode(language);
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.model->locationList()->name("nl-1"), amsterdam);
        QCOMPARE(rig.model->locationList()->name("de-1"), frankfurt);
        // How a text engine lays the line out: as a whole right to left
        // exactly in the right-to-left language.
        QCOMPARE(rig.model->locationList()->name("de-1").isRightToLeft(), language == "ar");
    }

    // The location picker's search: city, country (in the language or in
    // English) and code, case and accents aside, the pinned first, one
    // group per country, unavailable ones listed with the reason.
    void searchMatchesCityCountryAndCode_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("rows");
        // Each group is written as its title followed by its ids. "nl-1" stands under "Pinned" and
        // not again under its country, and the other groups follow by the name of the country.
        const QStringList all{"Pinned",      "nl-1", "Germany",       "de-1",
                              "Switzerland", "ch-1", "United States", "us-1"};
        QTest::newRow("everything") << "en"
                                    << "" << all;
        QTest::newRow("city") << "en"
                              << "ams" << QStringList{"Pinned", "nl-1"};
        QTest::newRow("city, any case") << "en"
                                        << "FRANK" << QStringList{"Germany", "de-1"};
        // The start of any word counts, so "york" finds New York.
        QTest::newRow("a word of the city") << "en"
                                            << "york" << QStringList{"United States", "us-1"};
        QTest::newRow("country in the language") << "de"
                                                 << "deutsch" << QStringList{"Deutschland", "de-1"};
        QTest::newRow("country in English, German page")
            << "de"
            << "germ" << QStringList{"Deutschland", "de-1"};
        // Neither Amsterdam nor Netherlands starts with "nl", so this match must come from the
        // code.
        QTest::newRow("code") << "en"
                              << "nl" << QStringList{"Pinned", "nl-1"};
        QTest::newRow("accents aside") << "en"
                                       << "zurich" << QStringList{"Switzerland", "ch-1"};
        QTest::newRow("nothing") << "en"
                                 << "atlantis" << QStringList{};
        // Inside a word is no match: "rank" is not the start of a word.
        QTest::newRow("not inside a word") << "en"
                                           << "rank" << QStringList{};
    }

    void searchMatchesCityCountryAndCode() {
        QFETCH(QString, language);
        QFETCH(QString, query);
        QFETCH(QStringList, rows);
        Rig rig(false, [](AppEnvironment& e) {
            e.localesFolder = std::filesystem::path(QRV_SOURCE_DIR) / "locales";
        });
        auto zurich = node("ch-1", "Z\u00fcrich", "Switzerland");
        zurich.countryCode = "CH";
        auto newYork = node("us-1", "New York", "United States", false);
        newYork.countryCode = "US";
        // New York is added before Zürich, but the rows expect Switzerland before the United
        // States: the groups are sorted and do not follow the helper's order.
        rig.helper.snapshot.nodes.push_back(newYork);
        rig.helper.snapshot.nodes.push_back(zurich);
        rig.poll();
        rig.model->interfaceLanguage()->setCode(language);
        rig.model->interfaceLanguage()->load();
        rig.model->locationList()->setPinned("nl-1", true);
        QStringList seen;
        for (const auto& entry : rig.model->locationList()->search(query)) {
            const auto row = entry.toMap();
            // Flattens the result to one list of strings, a title for a group and an id for a
            // location, the form in which the rows are written.
            seen << (row["kind"] == "group" ? row["title"].toString() : row["id"].toString());
            // An unavailable location is found like the others, but it is marked and carries a
            // text that says why it cannot be chosen.
            if (row["id"] == "us-1") {
                QCOMPARE(row["available"].toBool(), false);
                QCOMPARE(row["reason"].toString(),
                         rig.model->interfaceLanguage()->t("location.unavailable"));
            }
            // A group for a country must have a flag to show. The pinned group has locations of
            // several countries and so no flag of its own.
            if (row["kind"] == "group" &&
                row["title"] != rig.model->interfaceLanguage()->t("location.pinned"))
                QVERIFY2(!rig.model->locationList()->flag(row["code"].toString()).isEmpty(),
                         qPrintable(row["code"].toString()));
        }
        // The rows say "Pinned", so the shipped English title is replaced by that word before
        // comparing. The German rows expect no pinned group and need no such step.
        if (language == "en")
            std::replace(seen.begin(), seen.end(),
                         rig.model->interfaceLanguage()->t("location.pinned"), QString("Pinned"));
        QCOMPARE(seen, rows);
    }

    // Flags come only from the shipped set, by a code of two letters.
    void flagsFromTheShippedSet() {
        Rig rig;
        QVERIFY(
            rig.model->locationList()->flag("de").toLocalFile().endsWith("/country-4x3/de.svg"));
        // Capitals find the same flag, so a country code can be passed as it comes from the
        // service.
        QVERIFY(rig.model->locationList()->flag("DE").isLocalFile());
        // Too short, too long, or two characters that are not both letters from a to z. The code
        // becomes part of a file name, so anything else gives an empty address.
        for (const char* code : {"", "d", "deu", "..", "d/", "\u00e4\u00e4"})
            QVERIFY2(rig.model->locationList()->flag(code).isEmpty(), code);
    }

    // One digit system per language, the one ICU's locale data names.
    void digitsOfTheLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << "en"
                            << "01:02:05";
        QTest::newRow("de") << "de"
                            << "01:02:05";
        QTest::newRow("ar") << "ar" << QString::fromUtf8("٠١:٠٢:٠٥");
        // Hindi has digits of its own, but the locale data names the Latin ones as its default,
        // unlike Arabic above.
        QTest::newRow("hi") << "hi"
                            << "01:02:05";
    }

    void digitsOfTheLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, text);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("connected");
        // 3,725 s are 1 hour, 2 minutes and 5 seconds, the 01:02:05 of the rows.
        rig.helper.snapshot.connectedAt =
            std::chrono::system_clock::now() - std::chrono::seconds(3'725);
        rig.poll();
        rig.model->interfaceLanguage()->setCode(language);
        rig.model->interfaceLanguage()->load();
        QCOMPARE(rig.model->interfaceLanguage()->localDigits("01:02:05"), text);
        // Compares the first six characters, "01:02:", so the seconds that pass while the test
        // runs do not matter.
        QVERIFY2(rig.model->sessionTime().startsWith(text.left(6)),
                 qPrintable(rig.model->sessionTime()));
    }

    void quitWithoutHelperOrDeviceEndsAtOnce() {
        Rig rig;
        rig.helper.stop();
        rig.model->quit();
        // The rig counts the calls to terminate instead of ending the process, which lets a test
        // go on after a quit.
        QCOMPARE(rig.terminated, 1);
        QCOMPARE(rig.helper.received().size(), 0u);
    }

    // Quitting leaves the tunnel with the helper: nothing is sent, and
    // while a tunnel is up or on its way the shell is asked to say so first.
    void quitPaths_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("pendingConnect");
        QTest::addColumn<bool>("notices");
        QTest::newRow("idle") << "disconnected" << false << false;
        QTest::newRow("needs attention") << "attention" << false << false;
        QTest::newRow("connected") << "connected" << false << true;
        QTest::newRow("connecting") << "connecting" << false << true;
        QTest::newRow("switching") << "switching" << false << true;
        QTest::newRow("reconnecting") << "reconnecting" << false << true;
        // The helper still says "disconnected"; the connect that is on its way is what asks for
        // the notice.
        QTest::newRow("connect pending") << "disconnected" << true << true;
    }

    void quitPaths() {
        QFETCH(QString, state);
        QFETCH(bool, pendingConnect);
        QFETCH(bool, notices);
        Rig rig;
        rig.helper.snapshot = activatedSnapshot(state.toStdString());
        rig.poll();
        rig.helper.script = [](const Command& command) {
            return command.operation == "connect" ? Answer::never() : Answer{};
        };
        if (pendingConnect) {
            rig.model->toggle();
            // The first status and the connect. Waiting for both keeps the connect out of the
            // count of what the quit sends, taken next.
            QTRY_COMPARE(rig.helper.received().size(), 2u);
        }
        const auto before = rig.helper.received().size();
        QSignalSpy noticed(rig.model.get(), &AppModel::quitNoticeRequested);
        bool done = false;
        rig.model->quit([&] { done = true; });
        QVERIFY(done);
        QCOMPARE(noticed.count(), notices ? 1 : 0);
        // Either the notice is asked for or the app ends, not both at once. After a notice the end
        // comes with quitAfterNotice().
        QCOMPARE(rig.terminated, notices ? 0 : 1);
        if (notices) {
            rig.model->quitAfterNotice(false);
            QCOMPARE(rig.terminated, 1);
        }
        // Waits before counting, so a command sent late by the quit would be seen.
        QTest::qWait(100);
        QCOMPARE(rig.helper.received().size(), before);
        QCOMPARE(rig.sent("disconnect"), 0u);
        QCOMPARE(rig.sent("cancel"), 0u);
    }

    // Said once for each quit until "Don't show again", which the app's
    // settings keep for the next start.
    void quitNoticeUntilDismissedForGood() {
        Rig rig;
        rig.helper.snapshot = activatedSnapshot("connected");
        rig.poll();
        QSignalSpy noticed(rig.model.get(), &AppModel::quitNoticeRequested);
        // First round: a notice, then the end, without dismissing it for good. The second quit
        // therefore asks again, and the third, after quitAfterNotice(true), ends at once: two
        // notices and three ends.
        rig.model->quit();
        rig.model->quitAfterNotice(false);
        rig.model->quit();
        QCOMPARE(noticed.count(), 2);
        rig.model->quitAfterNotice(true);
        QCOMPARE(rig.terminated, 2);
        rig.model->quit();
        QCOMPARE(noticed.count(), 2);
        QCOMPARE(rig.terminated, 3);

        const auto file = rig.install.environment(quickTimeouts).settingsFile;
        QSettings kept(file, QSettings::IniFormat);
        QCOMPARE(kept.value("quitNoticeDismissed").toBool(), true);
        // The first model is gone before the next one starts, as with a real restart, so the
        // choice can reach the new one only through the settings file.
        rig.model.reset();
        int ended = 0;
        auto environment = rig.install.environment(quickTimeouts);
        // A counter of its own, because the rig's belongs to the first model.
        environment.terminate = [&] { ++ended; };
        AppModel restarted(std::move(environment), false);
        QSignalSpy again(&restarted, &AppModel::quitNoticeRequested);
        // Hands the snapshot to the model directly, without a poll. It is connected, so the notice
        // would be due if it had not been dismissed.
        restarted.accept(activatedSnapshot("connected"));
        restarted.quit();
        QCOMPARE(again.count(), 0);
        QCOMPARE(ended, 1);
    }

    void savePreferencesSendsAndConfirms() {
        Rig rig;
        rig.poll();
        rig.model->settingsForm()->setIpv4Only(true);
        rig.model->settingsForm()->setStartWithMac(true);
        bool done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        // A changed ipv4Only affects the tunnel and gets the notice for network settings, while
        // connectAtStart on its own gets the plain one, see
        // connectAtStartIsSavedWithThePreferences.
        QCOMPARE(rig.model->noticeKey(), QString("settings.networkSaved"));
        const auto& sent = rig.helper.received().back().command;
        QCOMPARE(sent.operation, std::string("preferences"));
        QVERIFY(sent.preferences && sent.preferences->ipv4Only && sent.preferences->startWithMac);
        // Saving with startWithMac on also writes an autostart entry under the rig's own
        // configuration folder, besides sending the value to the helper.
        QFile entry(rig.install.path("config/autostart/quorvane.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const auto text = entry.readAll();
        QVERIFY(text.contains("Exec=\""));
        // The login item starts the app in the tray, with an icon that is installed.
        QVERIFY(text.contains("\" --hidden\n"));
        QVERIFY(text.contains("\nIcon=quorvane\n"));

        // Turning it off removes the file instead of leaving an entry that is disabled.
        rig.model->settingsForm()->setStartWithMac(false);
        done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(!QFile::exists(rig.install.path("config/autostart/quorvane.desktop")));
    }

    // Connect at start travels with the other preferences; saved on its own
    // it says nothing of the next connection, which it does not change.
    void connectAtStartIsSavedWithThePreferences() {
        Rig rig;
        rig.poll();
        auto* form = rig.model->settingsForm();
        QSignalSpy changed(form, &SettingsForm::preferencesChanged);
        form->setConnectAtStart(true);
        QCOMPARE(form->connectAtStart(), true);
        QCOMPARE(changed.count(), 1);
        // The form now differs from what the helper stores, which edited() reports until the two
        // agree again.
        QVERIFY(form->edited());
        bool done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeKey(), QString("settings.saved"));
        const auto& sent = rig.helper.received().back().command;
        QVERIFY(sent.preferences && sent.preferences->connectAtStart);
        // The other values go along unchanged, since the command carries the preferences as a
        // whole.
        QCOMPARE(sent.preferences->ipv4Only, false);

        // Beside a change of the tunnel's, the notice is that one's.
        rig.helper.snapshot.preferences.connectAtStart = true;
        rig.poll();
        form->setConnectAtStart(false);
        form->setIpv4Only(true);
        done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeKey(), QString("settings.networkSaved"));
    }

    // The user's settings stay in "Quorvane/quorvane.conf" under their
    // configuration folder, where they have always been, now that the
    // application is named "Quorvane" for the tray.
    void theSettingsFileKeepsItsPlace() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const auto before = qgetenv("XDG_CONFIG_HOME");
        // Qt looks for a user's settings under this folder, so the test writes to a temporary one
        // and leaves the real configuration alone. The old value and the application's name are
        // put back below.
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        const auto name = QCoreApplication::applicationName();
        QCoreApplication::setOrganizationName("Quorvane");
        QCoreApplication::setApplicationName("Quorvane");
        {
            QtDesktop desktop;
            desktop.settings().setValue("notifications", false);
        }
        QCoreApplication::setApplicationName(name);
        qputenv("XDG_CONFIG_HOME", before);
        QSettings kept(home.filePath("Quorvane/quorvane.conf"), QSettings::IniFormat);
        // The default passed here is true, so false can only have come from the file.
        QCOMPARE(kept.value("notifications", true).toBool(), false);
        // This is the name Qt would form by itself from the organisation and the application
        // "Quorvane". On a file system that tells capitals apart it would be a second file, and
        // the old settings would seem lost.
        QVERIFY(!QFile::exists(home.filePath("Quorvane/Quorvane.conf")));
    }

    void loginItemFailureSendsNothing() {
        Rig rig;
        rig.poll();
        // The autostart folder cannot be made: a file sits where it should be.
        QDir().mkpath(rig.install.path("config"));
        QFile blocker(rig.install.path("config/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        rig.model->settingsForm()->setStartWithMac(true);
        bool done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(rig.model->noticeKey(), QString("error.startup"));
        QVERIFY(!rig.model->hasErrorDetails());
        // The autostart entry is written before the command is sent, so when that fails the helper
        // is not told of a setting that did not take effect.
        QCOMPARE(rig.sent("preferences"), 0u);
    }

    // Unsaved toggles and an unsaved name wait for the save, also across a
    // visit to another page; an untouched form follows the helper.
    void deviceItemKeepsUnsavedEdits() {
        Rig rig;
        rig.helper.snapshot.preferences.ipv4Only = true;
        rig.poll();
        QVERIFY(!rig.model->settingsForm()->edited());
        // The helper stores true here, so false is the unsaved edit that the polls and the page
        // change must not undo.
        rig.model->settingsForm()->setIpv4Only(false);
        rig.model->settingsForm()->setRename("Unsaved");
        QVERIFY(rig.model->settingsForm()->edited());
        rig.model->setPage("connection");
        rig.poll();
        rig.model->showDeviceSettings();
        QCOMPARE(rig.model->page(), QString("settings"));
        QVERIFY(!rig.model->settingsForm()->ipv4Only());
        QCOMPARE(rig.model->settingsForm()->rename(), QString("Unsaved"));

        // Put back by hand, the form is untouched again and follows the
        // helper's next change.
        rig.model->settingsForm()->setIpv4Only(true);
        rig.model->settingsForm()->setRename("Laptop");
        QVERIFY(!rig.model->settingsForm()->edited());
        rig.helper.snapshot.preferences.autoReconnect = false;
        rig.poll();
        // The form takes over the helper's new value, which it would have held off with an edit
        // pending.
        QVERIFY(!rig.model->settingsForm()->autoReconnect());
    }

    // "Start when I log in" shows whether the autostart entry exists, not
    // what the helper last stored (a remove and re-activate resets that).
    void startWithMacShowsTheDisk_data() {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("onDisk");
        // The two sources disagree in this row and the next, which is where it shows that the disk
        // wins over the stored value.
        QTest::newRow("entry left behind") << false << true;
        QTest::newRow("entry removed by hand") << true << false;
        QTest::newRow("both on") << true << true;
        QTest::newRow("both off") << false << false;
    }

    void startWithMacShowsTheDisk() {
        QFETCH(bool, stored);
        QFETCH(bool, onDisk);
        Rig rig;
        rig.helper.snapshot.preferences.startWithMac = stored;
        if (onDisk) {
            QDir().mkpath(rig.install.path("config/autostart"));
            QFile entry(rig.install.path("config/autostart/quorvane.desktop"));
            // A minimal entry at the path where the app keeps its own; that the file exists is
            // what counts.
            QVERIFY(entry.open(QIODevice::WriteOnly));
            entry.write("[Desktop Entry]\nType=Application\nExec=quorvane\n");
        }
        rig.poll();
        rig.model->showDeviceSettings();
        QCOMPARE(rig.model->settingsForm()->startWithMac(), onDisk);
        // A difference between the disk and the helper is not an edit by the user, so opening the
        // page must not offer something to save.
        QVERIFY(!rig.model->settingsForm()->edited());
    }

    // The sent preferences carry the helper's own last node, not the one
    // the form saw when it was opened.
    void savedPreferencesKeepTheHelpersLastNode() {
        Rig rig;
        rig.helper.snapshot.preferences.lastNodeId = "de-1";
        rig.poll();
        rig.model->showDeviceSettings();
        rig.model->settingsForm()->setIpv4Only(true);
        // Changes after the form was opened and edited, as it does when the helper connects
        // elsewhere meanwhile. Sending back the "de-1" from before would undo that.
        rig.helper.snapshot.preferences.lastNodeId = "nl-1";
        rig.poll();
        bool done = false;
        rig.model->savePreferences([&] { done = true; });
        QTRY_VERIFY(done);
        const auto& sent = rig.helper.received().back().command;
        QCOMPARE(sent.operation, std::string("preferences"));
        QVERIFY(sent.preferences);
        QVERIFY(sent.preferences->ipv4Only);
        QCOMPARE(sent.preferences->lastNodeId, std::optional<std::string>("nl-1"));
    }

    void enableHelperOutsideTheInstallationOnlyHints() {
        Rig rig(false,
                [](AppEnvironment& e) { e.installedExecutable = "/opt/quorvane/bin/quorvane"; });
        rig.model->setup()->enableHelper();
        QCOMPARE(rig.model->noticeKey(), QString("service.installHint"));
    }

    void enableHelperAsksForAuthorisation_data() {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("finalNotice");
        QTest::newRow("authorised") << 0 << "service.allowNotice";
        // 126 is what pkexec returns when the user dismisses the prompt.
        QTest::newRow("refused") << 126 << "service.enableError";
    }

    void enableHelperAsksForAuthorisation() {
        QFETCH(int, exitCode);
        QFETCH(QString, finalNotice);
        quorvane::testing::PrivateBus bus;
        quorvane::testing::SystemdStandIn systemd(bus.address());
        systemd.setUnitFileState("quorvane-helper.service", "disabled");
        Rig rig(false, [&](AppEnvironment& e) { e.systemd.busAddress = bus.address(); });
        // A stand-in for pkexec that records its arguments and answers
        // after a moment, like a user at a polkit prompt.
        QDir().mkpath(rig.install.path("bin"));
        QFile script(rig.install.path("bin/pkexec"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Writes its arguments to a file, waits 0.2 s and ends with the row's exit code. The wait
        // is what lets the checks below see the state while the prompt is open.
        script.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\nsleep 0.2\nexit %2\n")
                         .arg(rig.install.path("pkexec.args"))
                         .arg(exitCode)
                         .toUtf8());
        // Closed so that the whole text is on disk before the script is run, then made executable,
        // without which it could not start.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QCOMPARE(rig.model->setup()->helperService().status(), RegistrationStatus::notRegistered);
        rig.model->setup()->enableHelper();
        QCOMPARE(rig.model->noticeKey(), QString("service.allowNotice"));
        // The unit is still "disabled" on the bus, but an open prompt comes first: the status says
        // that approval is awaited.
        QCOMPARE(rig.model->setup()->helperStatus(),
                 static_cast<int>(RegistrationStatus::requiresApproval));
        // Pending ends when the script does. The notice then depends on its exit code; in the
        // authorised row it is the same as before.
        QTRY_VERIFY(!rig.model->setup()->helperService().approvalPending());
        QCOMPARE(rig.model->noticeKey(), finalNotice);
        QFile args(rig.install.path("pkexec.args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        // The helper's own enable mode, so that polkit shows Quorvane's
        // action; the app itself never asks systemd to change anything.
        QCOMPARE(args.readAll().trimmed(),
                 (rig.install.path("libexec/quorvane-helper") + " --enable-service").toUtf8());
        for (const auto& call : systemd.calls())
            QCOMPARE(call, std::string("GetUnitFileState quorvane-helper.service"));
    }

    void enableHelperFailsWithoutPkexec() {
        Rig rig;
        // This rig has no pkexec, unlike the test above, which writes one. The failure to start it
        // gets the same notice as a refused prompt, with no details to copy.
        rig.model->setup()->enableHelper();
        QCOMPARE(rig.model->noticeKey(), QString("service.enableError"));
        QVERIFY(!rig.model->hasErrorDetails());
    }

    void helperStatusFollowsTheUnit() {
        quorvane::testing::PrivateBus bus;
        quorvane::testing::SystemdStandIn systemd(bus.address());
        Rig rig(false, [&](AppEnvironment& e) { e.systemd.busAddress = bus.address(); });
        auto& service = rig.model->setup()->helperService();
        QCOMPARE(service.status(), RegistrationStatus::notFound);
        systemd.setUnitFileState("quorvane-helper.service", "disabled");
        // The status follows each change without a new object or a poll, so status() asks systemd
        // again and does not answer from memory.
        QCOMPARE(service.status(), RegistrationStatus::notRegistered);
        systemd.setUnitFileState("quorvane-helper.service", "enabled");
        QCOMPARE(service.status(), RegistrationStatus::enabled);
        rig.poll();
        // The number that the window reads, checked after a poll; the calls above asked the
        // service directly.
        QCOMPARE(rig.model->setup()->helperStatus(), static_cast<int>(RegistrationStatus::enabled));
    }

    void helperStatusReadsTheUnitFileState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        // Plain numbers, because the columns are declared as int; the test casts the status to
        // match.
        const auto enabled = static_cast<int>(RegistrationStatus::enabled);
        const auto notRegistered = static_cast<int>(RegistrationStatus::notRegistered);
        QTest::newRow("enabled") << "enabled" << enabled;
        QTest::newRow("enabled-runtime") << "enabled-runtime" << enabled;
        // A "static" unit has nothing to enable and an "alias" is another name of an enabled one,
        // so both count as enabled.
        QTest::newRow("static") << "static" << enabled;
        QTest::newRow("alias") << "alias" << enabled;
        QTest::newRow("disabled") << "disabled" << notRegistered;
        QTest::newRow("masked") << "masked" << notRegistered;
        QTest::newRow("masked-runtime") << "masked-runtime" << notRegistered;
        QTest::newRow("linked") << "linked" << notRegistered;
        QTest::newRow("indirect") << "indirect" << notRegistered;
        QTest::newRow("bad") << "bad" << notRegistered;
        // Not a state systemd knows: whatever is not listed as enabled counts as not registered,
        // so a state added later would not pass for enabled.
        QTest::newRow("unheard of") << "sideways" << notRegistered;
    }

    void helperStatusReadsTheUnitFileState() {
        QFETCH(QString, state);
        QFETCH(int, status);
        quorvane::testing::PrivateBus bus;
        quorvane::testing::SystemdStandIn systemd(bus.address());
        systemd.setUnitFileState("quorvane-helper.service", state.toStdString());
        // The service alone, without a model or a rig, so the list of calls below holds just what
        // one status() causes.
        HelperService service(SystemdAccess{.busAddress = bus.address()});
        QCOMPARE(static_cast<int>(service.status()), status);
        // Only the helper's unit, asked about by name.
        QCOMPARE(systemd.calls(),
                 std::vector<std::string>{"GetUnitFileState quorvane-helper.service"});
    }

    void helperStatusWithoutSystemd() {
        // No bus at all, and a bus where nobody owns systemd's name.
        HelperService noBus(SystemdAccess{.busAddress = "unix:path=/nonexistent/qrv-bus"});
        // A bus that cannot be reached gives the same answer as a unit that does not exist, not an
        // error.
        QCOMPARE(noBus.status(), RegistrationStatus::notFound);
        quorvane::testing::PrivateBus bus;
        HelperService noSystemd(SystemdAccess{.busAddress = bus.address()});
        QCOMPARE(noSystemd.status(), RegistrationStatus::notFound);
        // The connection it kept answers once systemd is there.
        quorvane::testing::SystemdStandIn systemd(bus.address());
        systemd.setUnitFileState("quorvane-helper.service", "enabled");
        // The same object that said notFound before, so a failed question must not be remembered
        // as the final answer.
        QCOMPARE(noSystemd.status(), RegistrationStatus::enabled);
    }
};

// Runs each private slot as a test, with a slot named like it plus "_data" filling its table of
// rows. The .moc included after it holds the meta-object code, needed here because the Q_OBJECT
// classes are defined in a .cpp file.
QTEST_MAIN(AppModelTest)
#include "app_model_test.moc"
