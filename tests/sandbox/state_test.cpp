// The sandbox's state and its one JSON form: the state file and
// "/control/state".

#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox/pki.hpp"
#include "sandbox/sandbox_state.hpp"
#include "sandbox/service.hpp"

namespace quorvane::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr Millis now = 1'000'000'000'000;  // ManualClock's start
// A grant younger than this counts as switching. At exactly 1000 ms it no longer does: in
// existingFile, C-2 was created 500 ms before now and is "switching", while C-4 was created 1000
// ms before now and is "ready".
constexpr Millis window = 1000;            // the default release window

// A grant's "state" is derived from its times and the two arguments of toJson, so the struct has
// no field for it. Optional fields appear both set and as nullopt, since either form could be lost
// on the way.
TEST(SandboxStateJson, EveryFieldSurvivesTheRoundTrip) {
    const SandboxState state{
        .active = false,
        .suspended = true,
        .devices = {{"d1", {"d1", "Desk", "linux", "I-1", false}},
                    {"d2", {"d2", "Old laptop", "macOS", "I-2", true}}},
        .codes = {{"QRV-AAAA-BBBB", "d1"}, {"QRV-CCCC-DDDD", std::nullopt}},
        .accessTokens = {{"access-1", {"d1", now + 5000}}},
        .refreshTokens = {{"refresh-1", "d1"}},
        .grants = {{"C-1", "d1", "ams-1", "R-1", "dev_d1_a", "secret-1", false, now - 9000,
                    now + 1000, now - 10},
                   {"C-2", "d1", "fra-1", "R-2", "dev_d1_b", "secret-2", true, now - 10,
                    now + 600'000, std::nullopt}},
        .available = {{"ams-1", false}, {"fra-1", true}},
    };
    const json j = state.toJson(now, window);
    EXPECT_EQ(SandboxState::fromJson(j), state) << j.dump(2);
    // C-1 has 1000 ms left before it expires, so its release time, 10 ms ago, is what decides the
    // state.
    EXPECT_EQ(j["grants"][0]["state"], "released");
    // C-2 was created 10 ms ago, inside the 1000 ms window, and has no release time.
    EXPECT_EQ(j["grants"][1]["state"], "switching");
}

TEST(SandboxStateJson, AMissingRequiredFieldIsRefused) {
    json j = SandboxState{}.toJson(now, window);
    // Parsing the complete JSON first shows that the later exception comes from the erased key
    // alone.
    EXPECT_EQ(SandboxState::fromJson(j), SandboxState{});
    // An empty list is still written as a key. If toJson left it out, this erase would do nothing
    // and the parse below would succeed.
    j.erase("grants");
    EXPECT_THROW(SandboxState::fromJson(j), json::exception);
}

// A state file in the sandbox's format: every kind of entry and each grant
// state. The service reads it, reports the same JSON and writes it back
// byte for byte.
const json existingFile = json::parse(R"({
  "access": [{"deviceId": "d1", "expiresAt": 1000000003600, "token": "access-1"}],
  "active": true,
  "available": {"ams-1": false, "fra-1": true},
  "codes": [{"code": "QRV-AAAA-BBBB", "deviceId": "d1"}, {"code": "QRV-CCCC-DDDD"}],
  "devices": [
    {"id": "d1", "installationId": "I-1", "name": "Desk", "platform": "linux", "revoked": false},
    {"id": "d2", "installationId": "I-2", "name": "Old", "platform": "macOS", "revoked": true}
  ],
  "grants": [
    {"connectionId": "C-1", "createdAt": 999999990000, "credential": "secret-1",
     "deviceId": "d1", "expiresAt": 1000000600000, "ipv4Only": true, "nodeId": "ams-1",
     "releasedAt": 999999999500, "requestId": "R-1", "state": "released",
     "username": "dev_d1_a"},
    {"connectionId": "C-2", "createdAt": 999999999500, "credential": "secret-2",
     "deviceId": "d1", "expiresAt": 1000000600000, "ipv4Only": false, "nodeId": "fra-1",
     "requestId": "R-2", "state": "switching", "username": "dev_d1_b"},
    {"connectionId": "C-3", "createdAt": 999999000000, "credential": "secret-3",
     "deviceId": "d2", "expiresAt": 999999999000, "ipv4Only": true, "nodeId": "ams-1",
     "requestId": "R-3", "state": "expired", "username": "dev_d2_a"},
    {"connectionId": "C-4", "createdAt": 999999999000, "credential": "secret-4",
     "deviceId": "bench", "expiresAt": 1000000600000, "ipv4Only": true, "nodeId": "fra-1",
     "requestId": "R-4", "state": "ready", "username": "dev_bench_a"}
  ],
  "refresh": [{"deviceId": "d1", "token": "refresh-1"}],
  "suspended": false
})");

// The derived states in the file match only while the clock stands at its start value. C-3, for
// example, expired 1000 ms before that.
TEST(SandboxStateFile, AnExistingFileIsReadAndWrittenBackAsItWas) {
    const fs::path dir = fs::temp_directory_path() / ("quorvane-sandbox-file-" + randomHex(6));
    fs::create_directories(dir);
    // Declared ahead of the service, so it is destroyed after it, and it also runs when an ASSERT
    // returns early.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    const fs::path file = dir / "state.json";
    const std::string written = existingFile.dump(2);
    writeFileAtomically(file, written, 0600);

    ManualClock clock;
    Service::Options options;
    options.stateFile = file;
    Service service(options, clock);
    // A code without a deviceId is unused; the other one already belongs to d1.
    EXPECT_EQ(service.unusedCodes(), std::vector<std::string>{"QRV-CCCC-DDDD"});
    // access-1 has 3600 ms left on this clock, and its device d1 is not revoked.
    EXPECT_EQ(service.api({"GET", "/api/client/account", "Bearer access-1", ""}).status, 200);
    EXPECT_EQ(service.control({"GET", "/control/state", "", ""}).body, existingFile);

    // A request that changes nothing saves the state again.
    ASSERT_EQ(service.control({"POST", "/control/lifetimes", "", "{}"}).status, 200);
    // The texts can match because nlohmann::json sorts object keys, and both sides must use the
    // same indent of 2.
    EXPECT_EQ(readFile(file), written);
}

}  // namespace
}  // namespace quorvane::sandbox
