#include "helper/events/event_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

std::string all(const EventRing& ring) {
    std::string text;
    for (const auto& event : ring.events()) {
        text += event.kind + ": " + event.text + "\n";
    }
    return text;
}

TEST(EventRingTest, KeepsTheLastEventsOldestFirstAndForgetsTheRest) {
    ManualClock clock;
    EventRing ring{clock, 3};
    for (int i = 1; i <= 5; ++i) {
        ring.record(eventKinds::state, "event " + std::to_string(i));
        clock.advance(1s);
    }
    const auto events = ring.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "event 3");
    EXPECT_EQ(events[2].text, "event 5");
    EXPECT_LT(events[0].at, events[2].at);
    EXPECT_EQ(events[1].kind, "state");
}

TEST(EventRingTest, HoldsFiveHundredBoundedEventsByDefault) {
    ManualClock clock;
    EventRing ring{clock};
    const std::string line(10'000, 'x');
    for (int i = 0; i < 2'000; ++i) {
        ring.record(eventKinds::tunnel, line);
    }
    const auto events = ring.events();
    ASSERT_EQ(events.size(), 500u);
    for (const auto& event : events) {
        EXPECT_LE(event.text.size(), maxEventText + 3);
    }
}

TEST(EventRingTest, RecordsFromManyThreadsAtOnce) {
    ManualClock clock;
    EventRing ring{clock, 100};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ring] {
            for (int i = 0; i < 1'000; ++i) {
                ring.record(eventKinds::engine, "from a thread");
                ring.secret("a secret value " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ring.events().size(), 100u);
}

// Every secret the helper handles, in the places it could turn up: an error
// sentence, a line of the runtime's log, a service message.
TEST(EventRingTest, NoSecretTheSystemHandlesEverEntersTheRing) {
    struct Secret {
        const char* what;
        std::string value;
        bool registered;  // named to the ring before it turns up
    };
    const std::vector<Secret> secrets{
        {"access token", "q8Zk3vR1x9LmN0pT4sWcYb7eHa2uJf6g", false},
        {"refresh token", "Yp0d-Lq3_x9ZrT5vKm2NsW8bHc4eJa7u", false},
        {"JSON web token",
         "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r", false},
        {"grant user name", "dev_8f14e45f-ceea-467f-a0e6-0a52d5e1b4c1_9a3f", false},
        {"grant credential", "Vb7xQ2mZ9kLp4RtY8wNc3HsJ6eFa1gUdKo5i", false},
        {"activation code", "QRV-7KD2-M9XP", true},
        {"short credential", "hunter22pass", true},
        {"tls-crypt key line", "7c34b1b1d073b1d6a4a4cc06098850b0", false},
        {"public IPv4 address", "203.0.113.57", false},
        {"public IPv6 address", "2001:db8:85a3::8a2e:370:7334", false},
        {"full IPv6 address", "2001:0db8:0000:0000:0000:ff00:0042:8329", false},
    };
    ManualClock clock;
    EventRing ring{clock};
    for (const auto& secret : secrets) {
        if (secret.registered) {
            ring.secret(secret.value);
        }
    }
    for (const auto& secret : secrets) {
        const auto& v = secret.value;
        ring.record(eventKinds::error, "activate failed: The code " + v + " is not valid.");
        ring.record(eventKinds::tunnel, "2026-12-20 16:10:31 TCP/UDP: link remote: [AF_INET]" + v +
                                            ":1194, user '" + v + "'");
        ring.record(eventKinds::command, "Authorization: Bearer " + v);
        ring.record(eventKinds::engine, v);
        ring.record(eventKinds::dns, "(" + v + ")\t" + v + "\n" + v);
    }
    const auto text = all(ring);
    for (const auto& secret : secrets) {
        EXPECT_EQ(text.find(secret.value), std::string::npos) << secret.what << " in\n" << text;
    }
    // What remains still reads.
    EXPECT_NE(text.find("activate failed: The code [hidden] is not valid."), std::string::npos);
    EXPECT_NE(text.find("link remote: [AF_INET][address]:1194"), std::string::npos);
}

TEST(EventRingTest, OrdinaryLinesStayReadable) {
    struct Case {
        const char* line;
    } const cases[] = {
        {"2026-12-20 16:10:31 Initialization Sequence Completed"},
        {"Outgoing Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit key"},
        {"VERIFY OK: depth=0, CN=de-1.vpn.sandbox.test"},
        {"connect de-1 failed: The VPN did not connect in time. Try another location."},
        {"disconnected -> connecting"},
        {"Sun Dec 20 16:10:31 2026 SIGUSR1[soft,ping-restart] received, process restarting"},
        {"runtime started for de-1"},
    };
    ManualClock clock;
    EventRing ring{clock};
    for (const auto& c : cases) {
        ring.record(eventKinds::tunnel, c.line);
        EXPECT_EQ(ring.events().back().text, c.line);
    }
}

TEST(EventRingTest, TextIsFlattenedAndCutOnACharacterBoundary) {
    ManualClock clock;
    EventRing ring{clock};
    ring.record(eventKinds::tunnel, "one\ntwo\x1b[31m");
    EXPECT_EQ(ring.events().back().text, "one two [31m");
    std::string wide;
    while (wide.size() < maxEventText + 10) {
        wide += "\xc3\xa9";  // é, two bytes
    }
    ring.record(eventKinds::tunnel, "x" + wide);
    const auto cut = ring.events().back().text;
    ASSERT_TRUE(cut.ends_with("..."));
    const auto kept = cut.substr(0, cut.size() - 3);
    EXPECT_LE(kept.size(), maxEventText);
    EXPECT_EQ((kept.size() - 1) % 2, 0u);  // no half of an é
}

TEST(EventRingTest, JournalGetsStateChangesAndErrorsOnlyRedacted) {
    ManualClock clock;
    EventRing ring{clock};
    std::FILE* journal = std::tmpfile();
    ASSERT_NE(journal, nullptr);
    ring.journalTo(journal);
    ring.record(eventKinds::state, "disconnected -> connecting");
    ring.record(eventKinds::tunnel, "a line of the runtime");
    ring.record(eventKinds::error, "connect failed from 198.51.100.7");
    ring.journalTo(nullptr);
    ring.record(eventKinds::state, "connecting -> disconnected");
    std::rewind(journal);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), journal));
    std::fclose(journal);
    EXPECT_EQ(written,
              "state: disconnected -> connecting\n"
              "error: connect failed from [address]\n");
}

}  // namespace
}  // namespace quorvane
