// The helper client against a stand-in helper on a real socket: every
// request ends exactly once, with a reply, a decoding error, a lost
// connection or a time-out, whichever comes first.

#include "app/service_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "core/records/frame.hpp"
#include "core/records/json.hpp"
#include "fake_helper.hpp"

using namespace quorvane;
using namespace quorvane::app;
using namespace quorvane::app::testing;
using namespace std::chrono_literals;

// Runs the service client, its reply decoder and its one-shot completion object through good,
// slow, broken and refused exchanges. A typical test creates an Installation, starts a FakeHelper
// on its socket path, scripts the answer, and sends a command with the callback of an Outcomes.
// The result comes back through the Qt event loop, so the tests wait with the QTRY macros before
// they look at its kind, text and time. Several then keep waiting and count again, because a
// second delivery would be as wrong as a missing one.
Q_DECLARE_METATYPE(ServiceError::Kind)

namespace {

// Collects what a request delivered, and when.
struct Outcomes {
    // Keeps later outcomes too, so that a size above 1 gives away a request that ended twice.
    std::vector<ServiceOutcome> all;
    QElapsedTimer clock;
    // Milliseconds from the construction of this object, not from send; -1 while nothing has
    // arrived.
    qint64 firstAtMs = -1;

    Outcomes() { clock.start(); }

    // The returned callback points back at this object, so an Outcomes has to stay where it is for
    // as long as its request can still deliver.
    ServiceCallback callback() {
        return [this](ServiceOutcome outcome) {
            // Only the first outcome sets the time. The check has to come before push_back, after
            // which the list is no longer empty.
            if (all.empty())
                firstAtMs = clock.elapsed();
            all.push_back(std::move(outcome));
        };
    }
    // Null has two meanings here: nothing has arrived, or the first outcome is an error. The tests
    // therefore wait for a size of 1 before they ask.
    const Reply* reply() const { return all.empty() ? nullptr : std::get_if<Reply>(&all.front()); }
    const ServiceError* error() const {
        return all.empty() ? nullptr : std::get_if<ServiceError>(&all.front());
    }
};

// For every test whose subject is not the time-out itself: a loaded machine
// must not turn a reply or a refusal into a time-out.
inline constexpr ServiceTimeouts patientTimeouts{5'000ms, 150'000ms};

// Builds the length prefix of a frame by hand, so that a test can announce a length that doesn't
// match what follows. header(5) gives the bytes 00 00 00 05.
QByteArray header(std::uint32_t length) {
    // The array gets its four bytes first because qToBigEndian writes straight into the memory it
    // is handed.
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

}  // namespace

// Each private slot is a test of its own with its own Installation where it needs one, so no
// socket, plist or folder mode carries over. A slot whose name ends in _data fills the table for
// the slot of the same name without that ending, which then runs once for each row.
class ServiceClientTest : public QObject {
    Q_OBJECT

private slots:
    // The operation is compared as it stands: a capital letter or a trailing space is enough to
    // fall through to the 150 seconds of the other commands.
    void statusGetsTheShortTimeoutOnlyWhenSpelledExactly() {
        const ServiceTimeouts defaults;
        QCOMPARE(defaults.forOperation("status"), 5'000ms);
        QCOMPARE(defaults.forOperation("connect"), 150'000ms);
        QCOMPARE(defaults.forOperation("Status"), 150'000ms);
        QCOMPARE(defaults.forOperation("status "), 150'000ms);
    }

    void replyArrivesWithTheCommandSent() {
        Installation install;
        FakeHelper helper(install.socketPath());
        helper.snapshot = activatedSnapshot("connected");
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        // The node id goes along so that the comparison at the end covers an optional field as
        // well as the operation.
        client.send(Command{.operation = "connect", .nodeId = "de-1"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.reply());
        QCOMPARE(outcomes.reply()->snapshot.state, std::string("connected"));
        QCOMPARE(helper.received().size(), 1u);
        // The inner parentheses keep the comma between the braces from splitting the macro's
        // argument in two.
        QVERIFY(
            (helper.received()[0].command == Command{.operation = "connect", .nodeId = "de-1"}));
    }

    // An answer with ok set to false still counts as a Reply. ServiceError is kept for calls that
    // brought no usable reply, so the helper's own error text has to be read from the reply.
    void failedReplyIsStillASuccessfulCall() {
        Installation install;
        FakeHelper helper(install.socketPath());
        helper.script = [&](const Command&) {
            return Answer::with(Reply{.ok = false, .snapshot = helper.snapshot, .error = "Nope."});
        };
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "refresh"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.reply());
        QCOMPARE(outcomes.reply()->error, std::optional<std::string>("Nope."));
    }

    // A status reply long past its time-out is ignored.
    void lateStatusReplyIsATimeout() {
        Installation install;
        FakeHelper helper(install.socketPath());
        // The answer is due two seconds after the command, by which time the quick status time-out
        // has to have ended the request.
        helper.script = [](const Command&) { return Answer{}.after(2'000); };
        const ServiceClient client(install.endpoint(quickTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        // The wait above lasts long enough to accept the late reply as well, so it is the kind
        // that proves the time-out came first.
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::timeout);
        QCOMPARE(outcomes.error()->message, std::string(noReplyMessage));
        // Until well after the late reply has come in.
        QTest::qWait(2'500);
        // The 2.5 seconds start after the time-out and the reply was due 2 seconds after the
        // command, so it falls inside the wait. A second entry here would mean it had been
        // delivered too.
        QCOMPARE(outcomes.all.size(), 1u);
    }

    // Sixty seconds is well within the 150 of every other command.
    void slowCommandSucceeds() {
        Installation install;
        FakeHelper helper(install.socketPath());
        // Three seconds is far past the quick status time-out, so a connect that was given the
        // wrong one would end in an error.
        helper.script = [](const Command&) { return Answer{}.after(3'000); };
        const ServiceClient client(install.endpoint(quickTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "connect", .nodeId = "de-1"}, outcomes.callback());
        // The default wait of five seconds would leave only two to spare after the delayed answer;
        // six leaves three.
        QTRY_VERIFY_WITH_TIMEOUT(!outcomes.all.empty(), 6'000);
        QVERIFY(outcomes.reply());
        // Shows that the reply really was held back. The 100 ms below the three seconds allow for
        // timers that fire a little early.
        QVERIFY(outcomes.firstAtMs >= 2'900);
    }

    void capitalisedStatusGetsTheLongTimeout() {
        Installation install;
        FakeHelper helper(install.socketPath());
        // This delay tells the two time-outs apart only while the quick status time-out is shorter
        // than 400 ms and the one for other commands is longer. Changing quickTimeouts means
        // checking this number.
        helper.script = [&](const Command&) { return Answer{}.after(400); };
        const ServiceClient client(install.endpoint(quickTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "Status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.reply());
    }

    void absentHelperFailsAtOnce() {
        Installation install;
        // No helper is started, so nothing listens on the socket path.
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "connect"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::connection);
        QCOMPARE(outcomes.error()->message, std::string(enableServiceMessage));
        // Nowhere near the time-out of a connect.
        QVERIFY(outcomes.firstAtMs < 3'000);
    }

    // A caller may rely on send returning before its callback runs, even when the request is bound
    // to fail. Without a helper the failure can be known very early, which makes this the case
    // most likely to break the rule.
    void outcomeIsNeverDeliveredInsideSend() {
        Installation install;
        const ServiceClient client(install.endpoint(quickTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        // No event loop runs between send and this line, so an outcome found here could only have
        // come from inside send.
        QVERIFY(outcomes.all.empty());
        QTRY_COMPARE(outcomes.all.size(), 1u);
    }

    // The rows fall into two groups. Bytes that can be judged and are wrong give a decoding error;
    // a connection that ends before the frame is complete gives a connection error.
    void brokenAnswers_data() {
        QTest::addColumn<QByteArray>("bytes");
        // An enum can be a column, and be fetched again, because it is declared as a metatype at
        // the top.
        QTest::addColumn<ServiceError::Kind>("kind");
        // A length of 0 makes a complete frame with an empty body. Nothing was cut off, but an
        // empty body is not JSON, hence decoding.
        QTest::newRow("zero-byte reply") << header(0) << ServiceError::Kind::decoding;
        QTest::newRow("not JSON") << header(5) + "hello" << ServiceError::Kind::decoding;
        // The two bytes parse as an empty object, so the error has to come from the fields a Reply
        // needs.
        QTest::newRow("JSON, not a Reply") << header(2) + "{}" << ServiceError::Kind::decoding;
        // Announces 4,294,967,295 bytes and sends one. The kind shows that the length itself is
        // refused: a client that waited for the rest would report a lost connection instead.
        QTest::newRow("length beyond any reply")
            << header(0xffffffffu) + "{" << ServiceError::Kind::decoding;
        // Promises 100 bytes and delivers 6, so the body is never complete and its broken JSON is
        // never judged.
        QTest::newRow("closed mid-frame")
            << header(100) + "{\"ok\":" << ServiceError::Kind::connection;
        // The explicit size is needed because a plain string literal would end at its first zero
        // byte and leave the array empty.
        QTest::newRow("closed mid-header")
            << QByteArray("\0\0", 2) << ServiceError::Kind::connection;
        QTest::newRow("closed without a word") << QByteArray() << ServiceError::Kind::connection;
    }

    void brokenAnswers() {
        QFETCH(QByteArray, bytes);
        QFETCH(ServiceError::Kind, kind);
        Installation install;
        FakeHelper helper(install.socketPath());
        // The bytes go out as they are, without a frame around them, so each row supplies its own
        // header or leaves it out.
        helper.script = [&](const Command&) { return Answer::raw(bytes); };
        // Long enough that a loaded machine still answers first, short
        // enough to wait out.
        const ServiceTimeouts timeouts{2'000ms, 7'500ms};
        const ServiceClient client(install.endpoint(timeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, kind);
        // Well before the time-out, and nothing more once it has passed.
        QVERIFY(outcomes.firstAtMs < 1'500);
        // The time left until 250 ms after the status time-out, counted from the start of the
        // clock. If 40 ms have passed, that is 2000 + 250 - 40 = 2210 ms.
        const auto pastTimeout = timeouts.status.count() + 250 - outcomes.clock.elapsed();
        // On a slow machine the time may already be over and the difference negative; the wait is
        // then zero.
        QTest::qWait(static_cast<int>(std::max<qint64>(pastTimeout, 0)));
        QCOMPARE(outcomes.all.size(), 1u);
    }

    void silentHelperTimesOutOnce() {
        Installation install;
        FakeHelper helper(install.socketPath());
        // The connection is taken but never answered, so only the client's own timer can end the
        // request.
        helper.script = [](const Command&) { return Answer::never(); };
        const ServiceClient client(install.endpoint(quickTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::timeout);
        // Qt's coarse timers may fire up to 5 % early.
        QVERIFY(outcomes.firstAtMs >= 200);
        // With the request already timed out, the end of the helper must not be reported as a lost
        // connection on top.
        helper.stop();
        QTest::qWait(100);
        QCOMPARE(outcomes.all.size(), 1u);
    }

    // The modes are octal. The first two rows let others write to the folder; the third has a
    // proper mode and differs only in its owner.
    void untrustedSocketFolder_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherOwner");
        QTest::newRow("writable by everybody") << 0777 << false;
        QTest::newRow("writable by the group") << 0770 << false;
        QTest::newRow("owned by somebody else") << 0700 << true;
    }

    void untrustedSocketFolder() {
        QFETCH(int, mode);
        QFETCH(bool, otherOwner);
        Installation install;
        FakeHelper helper(install.socketPath());
        // The mode is changed on the folder that holds the socket, and only after the helper has
        // its socket there. Using chmod also sets the exact bits, whatever the umask.
        QCOMPARE(::chmod(install.path("run").toUtf8().constData(), static_cast<mode_t>(mode)), 0);
        auto endpoint = install.endpoint(patientTimeouts);
        // Giving the folder to another user would need privileges, so the expected owner is
        // changed instead: the client looks for uid + 1 and finds the test's own.
        if (otherOwner)
            endpoint.identity.uid = ::getuid() + 1;
        const ServiceClient client(endpoint);
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::connection);
        QCOMPARE(outcomes.error()->message, std::string(enableServiceMessage));
        // The folder is judged before connecting. A helper in a folder that fails the check must
        // not even see a connection, let alone a command.
        QCOMPARE(helper.connections(), 0);
    }

    void socketFolderThatIsASymlinkIsRefused() {
        Installation install;
        // The target comes first and the link second. The link leads to the same folder and socket
        // that work in the other tests, so the symlink is the only reason left to refuse.
        QVERIFY(QFile::link(install.path("run"), install.path("link")));
        FakeHelper helper(install.socketPath());
        auto endpoint = install.endpoint(patientTimeouts);
        endpoint.socketPath = install.path("link/helper.sock").toStdString();
        const ServiceClient client(endpoint);
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::connection);
    }

    // A valid identifier is a string of exactly ten capitals and digits under the one expected
    // key. Each invalid row breaks a single part of that: the key, the type, the case, the length
    // or the plist itself.
    void teamIdentifier_data() {
        QTest::addColumn<QString>("plist");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ten capitals and digits")
            << "<key>QRVTeamIdentifier</key><string>AB12CD34EF</string>" << true;
        QTest::newRow("missing") << "<key>Other</key><string>AB12CD34EF</string>" << false;
        // Ten digits would pass as text, so this row fails on the type alone.
        QTest::newRow("not a string")
            << "<key>QRVTeamIdentifier</key><integer>1234567890</integer>" << false;
        QTest::newRow("lower case")
            << "<key>QRVTeamIdentifier</key><string>ab12cd34ef</string>" << false;
        QTest::newRow("nine characters")
            << "<key>QRVTeamIdentifier</key><string>AB12CD34E</string>" << false;
        QTest::newRow("eleven characters")
            << "<key>QRVTeamIdentifier</key><string>AB12CD34EFG</string>" << false;
        QTest::newRow("not a property list") << "<<<" << false;
    }

    void teamIdentifier() {
        QFETCH(QString, plist);
        QFETCH(bool, valid);
        Installation install;
        // Replaces the plist that comes with an Installation, which is valid: the tests that leave
        // it alone get their replies.
        install.writeInfoPlist(plist);
        FakeHelper helper(install.socketPath());
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        if (valid) {
            QVERIFY(outcomes.reply());
            return;
        }
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->kind, ServiceError::Kind::configuration);
        QCOMPARE(outcomes.error()->message, std::string(noSigningMessage));
        // The connection is never even started.
        QCOMPARE(helper.connections(), 0);
    }

    // One client serves the app's whole life: a plist that is replaced,
    // broken or removed between two requests counts from the next one.
    void changedInfoPlistCountsFromTheNextRequest() {
        Installation install;
        FakeHelper helper(install.socketPath());
        const ServiceClient client(install.endpoint(patientTimeouts));
        // Sends one status through the shared client with fresh Outcomes, so each call judges only
        // its own request.
        const auto expect = [&](bool reply) {
            Outcomes outcomes;
            client.send(Command{.operation = "status"}, outcomes.callback());
            QTRY_COMPARE(outcomes.all.size(), 1u);
            QCOMPARE(outcomes.reply() != nullptr, reply);
            if (!reply) {
                QVERIFY(outcomes.error());
                QCOMPARE(outcomes.error()->kind, ServiceError::Kind::configuration);
            }
        };
        expect(true);
        // The client is not told about the change. It has to look at the file again by itself, and
        // a value kept from the first request would let this one through.
        install.writeInfoPlist("<key>Other</key><string>AB12CD34EF</string>");
        expect(false);
        install.writeInfoPlist("<key>QRVTeamIdentifier</key><string>AB12CD34EF</string>");
        // A failed check must not stick either: the same client works again once the plist is
        // good.
        expect(true);
        QFile::remove(install.path("Info.plist"));
        expect(false);
    }

    // With no helper running, a connection error would be possible too. Getting the signing
    // message shows that the configuration is checked first.
    void missingInfoPlistIsNoSigningConfiguration() {
        Installation install;
        QFile::remove(install.path("Info.plist"));
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTRY_COMPARE(outcomes.all.size(), 1u);
        QVERIFY(outcomes.error());
        QCOMPARE(outcomes.error()->message, std::string(noSigningMessage));
    }

    void requestsRunSideBySide() {
        Installation install;
        FakeHelper helper(install.socketPath());
        helper.script = [&](const Command& command) {
            // A copy, so that the message set for this one answer doesn't stay in the helper's own
            // snapshot.
            auto snapshot = helper.snapshot;
            // Echoing the operation marks each reply, so that replies handed to the wrong request
            // would show.
            snapshot.message = command.operation;
            return Answer::with(Reply{.ok = true, .snapshot = snapshot},
                                command.operation == "connect" ? 1'000 : 0);
        };
        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes slow, fast;
        client.send(Command{.operation = "connect"}, slow.callback());
        client.send(Command{.operation = "status"}, fast.callback());
        QTRY_COMPARE(slow.all.size(), 1u);
        // Only the slow request was waited for; the fast one has to be in already. Had the
        // requests queued up, status would have come second.
        QCOMPARE(fast.all.size(), 1u);
        QVERIFY(slow.reply());
        QVERIFY(fast.reply());
        QCOMPARE(slow.reply()->snapshot.message, std::string("connect"));
        QCOMPARE(fast.reply()->snapshot.message, std::string("status"));
        QVERIFY(fast.firstAtMs < slow.firstAtMs);
        // Each request has a connection of its own, which is why a slow command can't hold up a
        // status.
        QCOMPARE(helper.connections(), 2);
    }

    // A reply and a time-out can both try to end the same request. The first call to finish wins
    // and returns true; later ones return false and their outcome is dropped, so the callback runs
    // once.
    void completionDeliversOnlyTheFirstResult() {
        int calls = 0;
        std::optional<ServiceOutcome> seen;
        Completion completion([&](ServiceOutcome outcome) {
            ++calls;
            seen = std::move(outcome);
        });
        QVERIFY(!completion.done());
        QVERIFY(completion.finish(Reply{.ok = true}));
        QVERIFY(!completion.finish(ServiceError{ServiceError::Kind::timeout, "late"}));
        QVERIFY(completion.done());
        QCOMPARE(calls, 1);
        QVERIFY(std::holds_alternative<Reply>(*seen));
    }

    // The decoder remembers only the last body: the same bytes again are
    // not parsed again, other bytes are, and a body that fails to decode
    // leaves the remembered one in place.
    void replyDecoderParsesOnlyNewBodies() {
        const auto body = [](const std::string& state) {
            return encode(Reply{.ok = true, .snapshot = activatedSnapshot(state)});
        };
        ReplyDecoder decoder;
        QCOMPARE(decoder.decode(body("connected")).snapshot.state, std::string("connected"));
        QCOMPARE(decoder.decode(body("connected")).snapshot.state, std::string("connected"));
        // Two decodes, one parse: the second body has the same bytes as the first.
        QCOMPARE(decoder.parses(), 1);
        QCOMPARE(decoder.decode(body("disconnected")).snapshot.state, std::string("disconnected"));
        QCOMPARE(decoder.parses(), 2);
        QVERIFY_THROWS_EXCEPTION(DecodingError, decoder.decode("{\"ok\":"));
        // An attempt that throws counts as a parse too, which takes the count from 2 to 3.
        QCOMPARE(decoder.parses(), 3);
        QCOMPARE(decoder.decode(body("disconnected")).snapshot.state, std::string("disconnected"));
        // Still 3, since the failed body did not push out the remembered "disconnected" one.
        QCOMPARE(decoder.parses(), 3);
        QCOMPARE(decoder.decode(body("connected")).snapshot.state, std::string("connected"));
        // "connected" was decoded earlier but has since been replaced, so it is parsed again:
        // there is room for one body only.
        QCOMPARE(decoder.parses(), 4);
    }

    // Polls against a helper whose state does not move parse its reply once;
    // the first reply that differs is seen at once.
    void unchangedStatusRepliesAreParsedOnce() {
        Installation install;
        FakeHelper helper(install.socketPath());
        helper.snapshot = activatedSnapshot("connected");
        const ServiceClient client(install.endpoint(patientTimeouts));
        const auto status = [&] {
            Outcomes outcomes;
            client.send(Command{.operation = "status"}, outcomes.callback());
            // On failure QTRY_COMPARE returns without a value, which would not compile in a lambda
            // that returns a Snapshot. The inner lambda gives it a void function to return from.
            [&] { QTRY_COMPARE(outcomes.all.size(), 1u); }();
            return outcomes.reply() ? outcomes.reply()->snapshot : Snapshot{};
        };
        for (int i = 0; i < 3; ++i)
            QCOMPARE(status().state, std::string("connected"));
        QCOMPARE(client.decoder().parses(), 1);
        // A single changed number is enough to make the encoded body differ, while the state stays
        // the same.
        helper.snapshot.download = 4'096;
        const auto moved = status();
        QCOMPARE(moved.state, std::string("connected"));
        QCOMPARE(moved.download, std::int64_t{4'096});
        QCOMPARE(client.decoder().parses(), 2);
    }

    // A full connection queue, as under a flood of refused connections from
    // other users, is tried again until the helper takes the connection.
    void aFullConnectionQueueIsTriedAgain() {
        Installation install;
        const auto path = install.socketPath().toStdString();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte less than the array is copied; the zeroed address leaves the last one as the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A backlog of 0 keeps the queue as short as it can be, so that few fillers are needed.
        QCOMPARE(::listen(listener, 0), 0);
        std::vector<int> fillers;
        // Connects without anyone accepting until the kernel turns one away; from then on the
        // queue is full.
        for (;;) {
            // Without SOCK_NONBLOCK the connect that meets the full queue would wait for an accept
            // that never comes, instead of failing.
            const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(filler);
                break;
            }
            fillers.push_back(filler);
        }
        QVERIFY(!fillers.empty());

        const ServiceClient client(install.endpoint(patientTimeouts));
        Outcomes outcomes;
        client.send(Command{.operation = "status"}, outcomes.callback());
        QTest::qWait(200);
        // After 200 ms against a full queue there must be no outcome: a refused attempt is a
        // reason to try again, not yet a connection error.
        QVERIFY(outcomes.all.empty());
        // The blocking socket calls need a thread of their own, because the client makes its new
        // attempts from the event loop of the test's thread.
        std::thread helper([&] {
            // The fillers were queued first and are accepted first. Taking exactly that many
            // empties the queue and leaves the next connection to the client.
            for (std::size_t i = 0; i < fillers.size(); ++i)
                ::close(::accept(listener, nullptr, nullptr));
            // Gives up after ten seconds, so that the thread ends and can be joined even if the
            // client never connects.
            pollfd next{listener, POLLIN, 0};
            if (::poll(&next, 1, 10'000) != 1)
                return;
            const int fd = ::accept(listener, nullptr, nullptr);
            char head[4];
            if (::recv(fd, head, sizeof head, MSG_WAITALL) == 4) {
                // The four bytes give the length of the request, which is read in full and
                // dropped; its content does not matter here.
                std::string body(
                    decodeFrameHeader(
                        {static_cast<std::uint8_t>(head[0]), static_cast<std::uint8_t>(head[1]),
                         static_cast<std::uint8_t>(head[2]), static_cast<std::uint8_t>(head[3])}),
                    '\0');
                ::recv(fd, body.data(), body.size(), MSG_WAITALL);
                const auto frame = encodeFrame(encode(Reply{.ok = true}));
                ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
        QTRY_VERIFY_WITH_TIMEOUT(!outcomes.all.empty(), 10'000);
        // The thread still uses the listener, so it has to end before the socket is closed.
        helper.join();
        for (const int fd : fillers)
            ::close(fd);
        ::close(listener);
        QVERIFY(outcomes.reply());
        QVERIFY(outcomes.reply()->ok);
    }

    // The prefix depends on the kind: a time-out reads "ClientError.invalid: ", a decoding error
    // "DecodingError: ", each followed by the message unchanged.
    void detailsNameTheKindAndMessage() {
        QCOMPARE(ServiceError(ServiceError::Kind::timeout, std::string(noReplyMessage)).details(),
                 "ClientError.invalid: " + std::string(noReplyMessage));
        QCOMPARE((ServiceError{ServiceError::Kind::decoding, "expected an object"}).details(),
                 std::string("DecodingError: expected an object"));
    }
};

// Sockets and timers need an event loop but no window system, so this test also runs without a
// display.
QTEST_GUILESS_MAIN(ServiceClientTest)
#include "service_client_test.moc"
