/*
 * Drives SecureStore on a real directory tree, checking both the values it returns and the files
 * it leaves behind. The fixture turns the store's coroutines into plain calls by running an
 * io_context until each one finishes; later tests add a thread pool and forked children. Tokens
 * and the tunnel grant are expected under the keychain directory, while identity.json and
 * kept.json hold the rest. Failure tests first plant a wrong file, owner or mode and then compare
 * the error with an expected text. Some steps give files away or drop to another uid, so the tests
 * have to run as root.
 */
#include "helper/store/secure_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "core/records/json.hpp"
#include "tests/store/expect_error.hpp"
#include "tests/store/temp_root.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Expected error texts. The failure table further down keeps pointers to some of them, so they
// need to live as long as the program.
const std::string cannotRead = "Saved activation could not be read from System Keychain.";
const std::string cannotClear = "Could not clear saved activation.";
const std::string cannotProtect = "Could not protect the activation in Keychain.";
const std::string cannotUpdate = "Saved activation could not be updated in System Keychain.";
const std::string cannotSave = "Could not save device preferences.";

// The time passed in is fixed, so two calls with the same access string give tokens with the same
// JSON. Tests rely on this and compare against a second call instead of keeping the first result.
Tokens sampleTokens(const std::string& access = "access-1") {
    return Tokens::fromJson(
        {{"access_token", access}, {"refresh_token", "refresh-1"}, {"expires_in", 3600}},
        SystemTime{std::chrono::seconds{1'700'000'000}});
}

// Runs one coroutine to its end on the calling thread. An exception thrown inside the task comes
// out of get(), which is how the failure tests see the store's errors.
template <class T>
T run(asio::io_context& io, Task<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped. Without the restart a second call would
    // return from run() at once and get() would wait forever.
    io.restart();
    io.run();
    return result.get();
}

// One root serves the whole test, and makeStore() can be called repeatedly on it. A second store
// stands for a restarted helper: what it knows must have come from disk.
class SecureStoreTest : public ::testing::Test {
protected:
    // Declared before the two paths because their initializers use it.
    TempRoot root;
    fs::path identityFile = root / "identity.json";
    // Exists only while tokens are stored, so tests use its presence to tell whether there is an
    // activation.
    fs::path itemFile = root / "keychain" / "com.quorvane.mac.helper.device-tokens";
    asio::io_context io;

    SecureStore makeStore() { return SecureStore(io.get_executor(), root.path()); }
    Identity read(SecureStore& store) { return run(io, store.read()); }
    void save(SecureStore& store, Identity identity) { run(io, store.save(std::move(identity))); }
    nlohmann::json fileJson() { return nlohmann::json::parse(readFile(identityFile)); }
};

TEST_F(SecureStoreTest, FirstReadCreatesAnIdentityFileWithoutTokens) {
    auto store = makeStore();
    const Identity first = read(store);
    EXPECT_FALSE(first.tokens);
    EXPECT_EQ(first.installationId.size(), 36u);
    EXPECT_EQ(modeOf(identityFile), 0600u);
    EXPECT_FALSE(fileJson().contains("tokens"));
    EXPECT_EQ(fileJson()["installationId"], first.installationId);

    // The second read has to find the created file, not make another id. The new store below shows
    // the id comes from the file and not from memory.
    EXPECT_EQ(read(store).installationId, first.installationId);
    auto again = makeStore();
    EXPECT_EQ(read(again).installationId, first.installationId);
}

TEST_F(SecureStoreTest, SavedTokensLiveOnlyInTheSecretStore) {
    auto store = makeStore();
    Identity identity = read(store);
    identity.tokens = sampleTokens();
    identity.lastDeviceName = "Office laptop";
    save(store, identity);

    EXPECT_EQ(modeOf(itemFile), 0600u);
    // The item holds the tokens' JSON and nothing else.
    EXPECT_EQ(nlohmann::json::parse(readFile(itemFile)), identity.tokens->toJson());
    EXPECT_FALSE(fileJson().contains("tokens"));
    // Searches the raw text too, since a token written under some other key would pass the check
    // on "tokens".
    EXPECT_EQ(readFile(identityFile).find("access-1"), std::string::npos);

    const Identity back = read(store);
    ASSERT_TRUE(back.tokens);
    EXPECT_EQ(back.tokens->toJson(), identity.tokens->toJson());
    EXPECT_EQ(back.lastDeviceName, "Office laptop");
}

// The grant refers to the node by its id "de-1", and its credential is a distinctive text that the
// test can search for in kept.json.
KeptState sampleKept() {
    KeptState kept;
    kept.account = Account{.device = Device{"dev-1", "Office laptop", "linux"}, .active = true};
    kept.nodes.push_back(Node{.id = "de-1",
                              .locationId = "loc-de",
                              .name = "Frankfurt",
                              .country = "Germany",
                              .countryCode = "DE",
                              .region = "Hesse",
                              .hostname = "de-1.example.net",
                              .port = 1194,
                              .protocol = "udp",
                              .available = true,
                              .testing = false,
                              .address = "198.51.100.7"});
    kept.grant = VPNConnection{.connectionId = "c-1",
                               .nodeId = "de-1",
                               .state = "ready",
                               .expiresAt = 1'700'000'600,
                               .credential = "grant-secret",
                               .username = "u-1"};
    return kept;
}

// The grant is a secret: it lives beside the tokens, never in the file of
// the account and locations, and a new store reads both back.
TEST_F(SecureStoreTest, TheKeptGrantLivesOnlyInTheSecretStore) {
    auto store = makeStore();
    const KeptState kept = sampleKept();
    run(io, store.keep(kept));
    const fs::path keptFile = root / "kept.json";
    EXPECT_EQ(modeOf(keptFile), 0600u);
    EXPECT_EQ(readFile(keptFile).find("grant-secret"), std::string::npos);
    EXPECT_EQ(modeOf(root / "keychain" / "com.quorvane.mac.helper.tunnel-grant"), 0600u);

    auto again = makeStore();
    EXPECT_EQ(run(io, again.readKept()), kept);

    // Keeping a state without a grant has to delete the stored one. If it stayed, the next read
    // would join an old grant to the newer account.
    KeptState without = kept;
    without.grant.reset();
    run(io, again.keep(without));
    EXPECT_FALSE(fs::exists(root / "keychain" / "com.quorvane.mac.helper.tunnel-grant"));
    // The temporary store lives until the end of the full expression, and run() has finished the
    // coroutine by then.
    EXPECT_EQ(run(io, makeStore().readKept()), without);
}

TEST_F(SecureStoreTest, AKeptFileThatCannotBeReadIsNothingKept) {
    auto store = makeStore();
    // A missing file and a malformed one both give a default KeptState rather than an error. The
    // identity file is stricter: there, undecodable content makes the read throw.
    EXPECT_EQ(run(io, store.readKept()), KeptState{}) << "nothing kept yet";
    writeFile(root / "kept.json", "{not json", 0600);
    EXPECT_EQ(run(io, store.readKept()), KeptState{});
}

TEST_F(SecureStoreTest, NewTokensReplaceTheStoredOnes) {
    auto store = makeStore();
    Identity identity = read(store);
    identity.tokens = sampleTokens("access-1");
    save(store, identity);
    identity.tokens = sampleTokens("access-2");
    save(store, identity);
    EXPECT_EQ(read(store).tokens->toJson(), sampleTokens("access-2").toJson());
}

// Missing tokens mean "delete", not "leave as they are". A caller that changes only a preference
// must therefore save an identity that still carries the tokens it read.
TEST_F(SecureStoreTest, SavingWithoutTokensForgetsTheActivation) {
    auto store = makeStore();
    Identity identity = read(store);
    identity.tokens = sampleTokens();
    save(store, identity);
    identity.tokens.reset();
    save(store, identity);
    EXPECT_FALSE(fs::exists(itemFile));
    EXPECT_FALSE(read(store).tokens);
}

// Clearing an item that was never stored counts as success, so the save goes on to write the file.
TEST_F(SecureStoreTest, SavingWithoutTokensAndNoItemRewritesTheFile) {
    auto store = makeStore();
    Identity identity = read(store);
    identity.needsRecovery = true;
    identity.preferences.autoReconnect = false;
    save(store, identity);
    const Identity back = read(store);
    EXPECT_TRUE(back.needsRecovery);
    EXPECT_FALSE(back.preferences.autoReconnect);
    EXPECT_EQ(back.installationId, identity.installationId);
}

TEST_F(SecureStoreTest, AStoredItemWithoutAnIdentityFileGivesAFreshFileAndTheTokens) {
    // Made by hand because no store exists yet. The mode matters: a keychain directory that others
    // can list is refused when an item is added, as the failure table below shows.
    fs::create_directory(root / "keychain");
    ::chmod((root / "keychain").c_str(), 0700);
    writeFile(itemFile, encode(sampleTokens()), 0600);
    auto store = makeStore();
    const Identity identity = read(store);
    ASSERT_TRUE(identity.tokens);
    EXPECT_EQ(identity.tokens->toJson(), sampleTokens().toJson());
    EXPECT_TRUE(fs::exists(identityFile));
    EXPECT_FALSE(fileJson().contains("tokens"));
}

TEST_F(SecureStoreTest, TheStoredItemIsBelievedOverTokensFoundInTheFile) {
    auto store = makeStore();
    Identity identity = read(store);
    nlohmann::json planted = fileJson();
    // The item is absent here, so the read must return no tokens at all, even though the file
    // offers some in valid form.
    planted["tokens"] = sampleTokens("planted").toJson();
    writeFile(identityFile, planted.dump(), 0600);
    EXPECT_FALSE(read(store).tokens);
}

// One way of spoiling an identity file that the store itself has created. PrintTo makes a failing
// case show its name instead of the bytes of the struct.
struct PlantedIdentity {
    const char* name;
    std::function<void(const fs::path& file, const TempRoot& root)> plant;
    friend void PrintTo(const PlantedIdentity& c, std::ostream* os) { *os << c.name; }
};

const PlantedIdentity plantedIdentities[] = {
    {"Symlink",
     [](const fs::path& file, const TempRoot& root) {
         // The link leads to the genuine file just moved away, so its content, owner and mode are
         // in order and only the link itself can cause the refusal.
         fs::rename(file, root / "elsewhere.json");
         fs::create_symlink(root / "elsewhere.json", file);
     }},
    {"OtherOwner",
     [](const fs::path& file, const TempRoot&) { ::chown(file.c_str(), otherUid, otherUid); }},
    {"GroupWritable", [](const fs::path& file, const TempRoot&) { ::chmod(file.c_str(), 0620); }},
    {"OtherWritable", [](const fs::path& file, const TempRoot&) { ::chmod(file.c_str(), 0602); }},
};

class PlantedIdentityTest : public SecureStoreTest,
                            public ::testing::WithParamInterface<PlantedIdentity> {};

TEST_P(PlantedIdentityTest, IsRefusedAndLeftAlone) {
    auto store = makeStore();
    // Creates the proper file that the case then spoils.
    read(store);
    GetParam().plant(identityFile, root);
    // lstat looks at the link itself, so the symlink case compares the link's inode and not its
    // target's.
    struct stat before {};
    ::lstat(identityFile.c_str(), &before);
    EXPECT_TRUE(failsWith([&] { read(store); }, unsafePath));
    struct stat after {};
    ::lstat(identityFile.c_str(), &after);
    // Writing a new file and renaming it into place would give the path another inode.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the planted file was replaced";
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedIdentityTest, ::testing::ValuesIn(plantedIdentities),
                         testing::CaseName{});

TEST_F(SecureStoreTest, AnUndecodableIdentityFileFailsWithItsOwnError) {
    // Valid JSON, but not a complete identity, so it is the decoding that fails and not the
    // parsing.
    writeFile(identityFile, R"({"installationId":"X","preferences":{}})", 0600);
    auto store = makeStore();
    try {
        read(store);
        ADD_FAILURE() << "decoded";
    } catch (const ClientError& e) {
        ADD_FAILURE() << "ClientError " << e.what();
    } catch (const std::exception&) {
    }
}

TEST_F(SecureStoreTest, AnOversizedIdentityFileIsRefusedUnread) {
    // 1 << 20 is 1,048,576 blanks. They would not parse as JSON either, so the check for EFBIG is
    // what tells a refusal by size from a parse error.
    writeFile(identityFile, std::string(1 << 20, ' '), 0600);
    auto store = makeStore();
    try {
        read(store);
        ADD_FAILURE() << "read a megabyte of identity";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
    }
}

TEST_F(SecureStoreTest, AnUnreadableItemFailsTheRead) {
    auto store = makeStore();
    read(store);
    // The target holds valid tokens with mode 0600, leaving the link as the only reason to fail.
    writeFile(root / "planted", encode(sampleTokens()), 0600);
    fs::create_symlink(root / "planted", itemFile);
    EXPECT_TRUE(failsWith([&] { read(store); }, cannotRead));
}

// withTokens picks the path through save(): true stores the sample tokens, false asks for the item
// to be cleared.
struct KeychainFailure {
    const char* name;
    std::function<void(const fs::path& item)> plant;
    bool withTokens;
    const std::string* message;
    friend void PrintTo(const KeychainFailure& c, std::ostream* os) { *os << c.name; }
};

// The message depends on what the store finds: an item already in place gives the update text, an
// empty place gives the protect text, and a save without tokens gives the clear text. The
// directories hold a child "x" so that they can be neither unlinked like a file nor replaced by a
// rename.
const KeychainFailure keychainFailures[] = {
    {"ClearingAnItemThatIsADirectory", [](auto& item) { fs::create_directories(item / "x"); },
     false, &cannotClear},
    {"UpdatingAnItemThatIsADirectory", [](auto& item) { fs::create_directories(item / "x"); }, true,
     &cannotUpdate},
    {"UpdatingAnItemOfAnotherOwner",
     [](auto& item) {
         // The item must exist before it is given away, otherwise the save would be an addition
         // and report the other message.
         writeFile(item, "{}", 0600);
         ::chown(item.c_str(), otherUid, otherUid);
     },
     true, &cannotUpdate},
    {"AddingWhenOthersCanListTheStore",
     [](auto& item) { ::chmod(item.parent_path().c_str(), 0755); }, true, &cannotProtect},
};

class KeychainFailureTest : public SecureStoreTest,
                            public ::testing::WithParamInterface<KeychainFailure> {};

TEST_P(KeychainFailureTest, FailsWithItsMessageBeforeTheFileIsTouched) {
    auto store = makeStore();
    Identity identity = read(store);
    const std::string fileBefore = readFile(identityFile);
    GetParam().plant(itemFile);
    // Makes the new identity differ from the file, so a write that went ahead despite the failure
    // would show in the comparison below.
    identity.lastDeviceName = "changed";
    if (GetParam().withTokens) {
        identity.tokens = sampleTokens();
    }
    EXPECT_TRUE(failsWith([&] { save(store, identity); }, *GetParam().message));
    // Together with the next test this fixes the order in save(): the secret store first, the file
    // second.
    EXPECT_EQ(readFile(identityFile), fileBefore);
}

INSTANTIATE_TEST_SUITE_P(Items, KeychainFailureTest, ::testing::ValuesIn(keychainFailures),
                         testing::CaseName{});

TEST_F(SecureStoreTest, AFailedFileWriteLeavesTheNewTokensStored) {
    auto store = makeStore();
    Identity identity = read(store);
    fs::remove(identityFile);
    // A non-empty directory cannot be replaced by renaming a file over it, so the file step fails
    // after the item has been written.
    fs::create_directories(identityFile / "occupied");
    identity.tokens = sampleTokens("new");
    EXPECT_TRUE(failsWith([&] { save(store, identity); }, cannotSave));
    EXPECT_EQ(nlohmann::json::parse(readFile(itemFile)), sampleTokens("new").toJson());
    // The entry identity.json is the planted directory and may stay. Another name starting with
    // "identity." would be a temporary that the failed save left behind.
    for (const auto& entry : fs::directory_iterator(root.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("identity.") &&
                     entry.path().filename() != "identity.json")
            << "temporary left: " << entry.path();
    }
}

TEST_F(SecureStoreTest, AnUnsafeStorageRootIsRefused) {
    ::chmod(root.path().c_str(), 0770);
    EXPECT_TRUE(failsWith([&] { makeStore(); }, unsafePath));
    ::chmod(root.path().c_str(), 0700);
    ::chown(root.path().c_str(), otherUid, otherUid);
    // The mode is back at 0700 here, so the owner alone causes this second refusal.
    EXPECT_TRUE(failsWith([&] { makeStore(); }, unsafePath));
}

TEST_F(SecureStoreTest, AnUnusableSecretStoreMakesTheKeychainUnavailable) {
    // A regular file takes the directory's place. The constructor has to report it, before a read
    // or save is tried.
    writeFile(root / "keychain", "", 0600);
    EXPECT_TRUE(failsWith([&] { makeStore(); }, "System Keychain is unavailable."));
}

TEST_F(SecureStoreTest, OnlyRootMayCreateTheStore) {
    // Dropping root cannot be undone, so it happens in a child that reports through its exit
    // status. The child leaves with _exit, which skips destructors and exit handlers; otherwise it
    // could clean up the root the parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays 3 when the ids cannot be changed, which keeps a failed setup apart from a wrong
        // answer of the store.
        int status = 3;
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(otherUid) == 0 && ::setuid(otherUid) == 0) {
            try {
                SecureStore store(io.get_executor(), root.path());
                status = 2;
            } catch (const ClientError& e) {
                status = std::string(e.what()) == "The VPN helper must run as its system service."
                             ? 0
                             : 1;
            } catch (...) {
                status = 1;
            }
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other error, 2: no error, 3: could not drop root";
}

TEST_F(SecureStoreTest, ConcurrentCallersNeverInterleave) {
    asio::thread_pool pool(4);
    // The store works on the pool while this first read is awaited from the fixture's io_context,
    // so caller and store may use different executors.
    SecureStore store(pool.get_executor(), root.path());
    Identity base = run(io, store.read());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 64; ++i) {
        done.push_back(asio::co_spawn(
            pool,
            [&store, base, i]() -> Task<void> {
                Identity identity = base;
                identity.lastDeviceName = "device " + std::to_string(i);
                // Of the 64 tasks, 22 store tokens (0, 3, up to 63) and 42 clear them, so
                // additions, updates and removals of the item compete.
                if (i % 3 == 0) {
                    identity.tokens = sampleTokens("access-" + std::to_string(i));
                }
                co_await store.save(identity);
                const Identity back = co_await store.read();
                // Another task may have saved in between, so name and tokens can be anyone's. Only
                // the installation id is the same for all.
                if (back.installationId != base.installationId) {
                    throw std::runtime_error("installation id changed");
                }
            },
            asio::use_future));
    }
    for (auto& f : done) {
        // get() rethrows what the task threw, including the changed id above.
        EXPECT_NO_THROW(f.get());
    }
    pool.join();
    auto fresh = makeStore();
    const Identity last = read(fresh);
    ASSERT_TRUE(last.lastDeviceName);
    // Which task saved last is not determined, so only the form of the name is checked.
    EXPECT_TRUE(last.lastDeviceName->starts_with("device "));
}

TEST_F(SecureStoreTest, AKilledWriterNeverLeavesATornOrMissingIdentity) {
    // Read in a scope of its own, so the parent holds no open store when it forks.
    Identity base;
    {
        auto store = makeStore();
        base = read(store);
    }
    const unsigned seed = std::random_device{}();
    // Prints the seed with a failure, so the same series of delays can be used again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Up to 20 ms, so the kill can come before the first save or after many.
    std::uniform_int_distribution<int> delayUs(0, 20'000);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            asio::io_context childIo;
            SecureStore store(childIo.get_executor(), root.path());
            // The loop has no end of its own; the child runs until the parent kills it.
            for (int i = 0;; ++i) {
                Identity identity = base;
                // The length varies so that short content follows long: round 499 adds 499 dots,
                // round 500 none. Leftovers of a longer text would then spoil the JSON.
                identity.lastDeviceName = "device " + std::to_string(i) +
                                          std::string(static_cast<std::size_t>(i % 500), '.');
                // Odd rounds store tokens and even ones clear them, so a kill can also fall
                // between the change of the item and that of the file.
                if (i % 2 == 1) {
                    identity.tokens = sampleTokens("access-" + std::to_string(i));
                }
                run(childIo, store.save(identity));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing else writes, so the read below sees exactly what the
        // kill left.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        asio::io_context checkIo;
        SecureStore store(checkIo.get_executor(), root.path());
        Identity identity;
        // Name and tokens depend on the moment of the kill. What must hold is that the file
        // decodes, keeps its id and has mode 0600.
        ASSERT_NO_THROW(identity = run(checkIo, store.read())) << "round " << round;
        EXPECT_EQ(identity.installationId, base.installationId);
        EXPECT_EQ(modeOf(identityFile), 0600u);
    }
}

}  // namespace
}  // namespace quorvane::helper
