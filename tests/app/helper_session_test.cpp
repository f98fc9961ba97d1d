// The pieces that keep the app model's rules: a Continuation runs once on
// every path, derived values are announced once per batch, and the helper
// session delivers only current outcomes and finishes every operation
// exactly once, against a stand-in helper on a real socket.

#include "app/helper_session.hpp"

#include <QSignalSpy>
#include <QTest>

#include "app/continuation.hpp"
#include "app/derived_values.hpp"
#include "fake_helper.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;

namespace {

struct Rig {
    Installation install;
    FakeHelper helper{install.socketPath()};
    HelperSession session{install.endpoint(quickTimeouts)};
    // How often each operation's Done ran, by the order they were started.
    std::vector<int> finished;

    Rig() { helper.snapshot = activatedSnapshot(); }

    HelperSession::Done counted() {
        const auto index = finished.size();
        finished.push_back(0);
        return [this, index] { ++finished[index]; };
    }

    // Every operation started so far has finished, each once.
    bool allFinishedOnce() const {
        return std::all_of(finished.begin(), finished.end(), [](int n) { return n == 1; });
    }
};

}  // namespace

class HelperSessionTest : public QObject {
    Q_OBJECT

private slots:
    void continuationRunsOnceOnEveryPath() {
        int runs = 0;
        const auto count = [&] { ++runs; };
        { Continuation next(count); }
        QCOMPARE(runs, 1);
        // Handed on, it is the receiver's to run.
        Continuation::Done handed;
        {
            Continuation next(count);
            handed = next.handOn();
        }
        QCOMPARE(runs, 1);
        { Continuation last(handed); }
        QCOMPARE(runs, 2);
        // Moved, it runs once, where it ends up; assigned over, the old one
        // runs first.
        {
            Continuation first(count);
            Continuation moved(std::move(first));
            moved = Continuation(count);
            QCOMPARE(runs, 3);
        }
        QCOMPARE(runs, 4);
        { Continuation empty; }
        QCOMPARE(runs, 4);
    }

    void derivedValuesAnnounceOncePerBatch() {
        int input = 0;
        std::vector<std::pair<int, int>> heard;
        DerivedValues<int> values(
            [&] { return input * 10; },
            [&](int before, int after) { heard.emplace_back(before, after); });
        values.prime();
        QVERIFY(heard.empty());
        // Outside a batch: at once.
        input = 1;
        values.invalidate();
        QCOMPARE(heard, (std::vector<std::pair<int, int>>{{0, 10}}));
        // Inside nested batches: once, when the outermost closes.
        {
            auto outer = values.batch();
            input = 2;
            values.invalidate();
            {
                auto inner = values.batch();
                input = 3;
                values.invalidate();
            }
            QCOMPARE(heard.size(), 1u);
            QCOMPARE(values.get(), 10);
        }
        QCOMPARE(heard, (std::vector<std::pair<int, int>>{{0, 10}, {10, 30}}));
        // Unchanged: nothing to announce.
        values.invalidate();
        QCOMPARE(heard.size(), 2u);
    }

    // A listener that changes an input while hearing of a change gets one
    // more round after it, not a nested one.
    void derivedValuesTakeChangesMadeWhileAnnouncing() {
        int input = 0;
        int depth = 0;
        int deepest = 0;
        std::vector<int> heard;
        DerivedValues<int>* self = nullptr;
        DerivedValues<int> values([&] { return input; },
                                  [&](int, int after) {
                                      deepest = std::max(deepest, ++depth);
                                      heard.push_back(after);
                                      if (after == 1) {
                                          input = 2;
                                          self->invalidate();
                                      }
                                      --depth;
                                  });
        self = &values;
        values.prime();
        input = 1;
        values.invalidate();
        QCOMPARE(heard, (std::vector<int>{1, 2}));
        QCOMPARE(deepest, 1);
    }

    // Refused, skipped, superseded or answered: each Done runs once.
    void everyOperationFinishesOnce() {
        Rig rig;
        rig.helper.script = [](const Command& command) {
            if (command.operation == "refresh")
                return Answer::with(Reply{.ok = true, .snapshot = activatedSnapshot()}, 150);
            return Answer::with(Reply{.ok = true, .snapshot = activatedSnapshot()}, 20);
        };
        QSignalSpy replied(&rig.session, &HelperSession::replied);
        QVERIFY(rig.session.run(Command{.operation = "refresh"}, rig.counted()));
        // Refused while busy: at once.
        QVERIFY(!rig.session.run(Command{.operation = "rename"}, rig.counted()));
        QCOMPARE(rig.finished[1], 1);
        // Skipped while a command other than connect runs: at once.
        rig.session.poll(rig.counted());
        QCOMPARE(rig.finished[2], 1);
        // The cancel supersedes the refresh; a second cancel returns at once.
        rig.session.cancel(rig.counted());
        rig.session.cancel(rig.counted());
        QCOMPARE(rig.finished[4], 1);
        QTRY_VERIFY(rig.allFinishedOnce());
        QVERIFY(!rig.session.busy());
        QVERIFY(!rig.session.cancelling());
        // Only the cancel's answer was current.
        QCOMPARE(replied.count(), 1);
        QCOMPARE(replied.front().front().value<Command>().operation, std::string("cancel"));
        QCOMPARE(rig.helper.operations(), (std::vector<std::string>{"refresh", "cancel"}));
    }

    // A helper that is gone: the command's failure is delivered, the poll's
    // only while no command is out; every step is bracketed once.
    void unreachableHelper() {
        Rig rig;
        rig.helper.stop();
        QSignalSpy unreachable(&rig.session, &HelperSession::unreachable);
        QSignalSpy pollFailed(&rig.session, &HelperSession::pollFailed);
        QSignalSpy begins(&rig.session, &HelperSession::updateBegins);
        QSignalSpy ends(&rig.session, &HelperSession::updateEnds);
        rig.session.poll(rig.counted());
        rig.session.run(Command{.operation = "connect", .nodeId = "de-1"}, rig.counted());
        QVERIFY(rig.session.pendingConnect());
        QTRY_VERIFY(rig.allFinishedOnce());
        QCOMPARE(unreachable.count(), 1);
        // The poll was sent before the connect moved the counter.
        QCOMPARE(pollFailed.count(), 0);
        rig.session.poll(rig.counted());
        QTRY_VERIFY(rig.allFinishedOnce());
        QCOMPARE(pollFailed.count(), 1);
        QCOMPARE(begins.count(), ends.count());
        QVERIFY(!rig.session.pendingConnect());
    }
};

Q_DECLARE_METATYPE(quorvane::Command)

QTEST_MAIN(HelperSessionTest)
#include "helper_session_test.moc"
