/*
 * Checks that a file-backed secret store keeps each item as one private file in a private
 * directory, and that it rejects anything on disk or in an item's name that breaks this. Each test
 * gets a new fixture, whose paths lie under a temporary root. The plain tests drive the store
 * through its calls and then look at the files behind it. The parameterised ones plant a bad item
 * after opening, or a bad directory before it, and expect a failure status or no store.
 */
#include "helper/store/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/store/expect_error.hpp"
#include "tests/store/temp_root.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const SecretItem sample{"com.example.service", "tokens"};

class FileSecretStoreTest : public ::testing::Test {
protected:
    // Must stay declared first: members initialise in declaration order, and both paths below are
    // built from it.
    TempRoot root;
    fs::path dir = root / "keychain";
    // An item's file name is its service and account joined by a dot, so this is where `sample`
    // lands.
    fs::path itemPath = dir / "com.example.service.tokens";

    // Throws on a null store so that the test ends before using it; a fatal ASSERT cannot stand in
    // a function that returns a value.
    std::unique_ptr<FileSecretStore> open() {
        auto store = FileSecretStore::open(dir);
        if (!store) {
            throw std::runtime_error("store did not open");
        }
        return store;
    }
};

TEST_F(FileSecretStoreTest, OpeningCreatesARootOnlyDirectory) {
    auto store = open();
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(FileSecretStoreTest, AddFindUpdateRemove) {
    auto store = open();
    const auto access = store->createAccess("test");
    // Fatal, because `*access` is dereferenced on the next line.
    ASSERT_TRUE(access);
    ASSERT_EQ(store->add(sample, "first", *access), SecretStatus::success);
    EXPECT_EQ(modeOf(itemPath), 0600u);
    EXPECT_EQ(readFile(itemPath), "first");

    auto found = store->find(sample);
    EXPECT_EQ(found.status, SecretStatus::success);
    EXPECT_EQ(found.data, "first");

    EXPECT_EQ(store->update(sample, "second"), SecretStatus::success);
    EXPECT_EQ(store->find(sample).data, "second");
    // Checked again because an update that puts a new file in place could lose the mode that add
    // set.
    EXPECT_EQ(modeOf(itemPath), 0600u);

    EXPECT_EQ(store->remove(sample), SecretStatus::success);
    EXPECT_EQ(store->find(sample).status, SecretStatus::notFound);
    EXPECT_TRUE(fs::is_empty(dir)) << "temporaries left behind";
}

TEST_F(FileSecretStoreTest, MissingItemsAreNotFound) {
    auto store = open();
    EXPECT_EQ(store->find(sample).status, SecretStatus::notFound);
    EXPECT_EQ(store->update(sample, "x"), SecretStatus::notFound);
    EXPECT_EQ(store->remove(sample), SecretStatus::notFound);
}

TEST_F(FileSecretStoreTest, AddingAnExistingItemFails) {
    auto store = open();
    const auto access = store->createAccess("test");
    ASSERT_EQ(store->add(sample, "first", *access), SecretStatus::success);
    EXPECT_EQ(store->add(sample, "second", *access), SecretStatus::failure);
    // The refused add must leave the stored value as it was.
    EXPECT_EQ(store->find(sample).data, "first");
}

TEST_F(FileSecretStoreTest, ItemNamesCannotLeaveTheDirectory) {
    auto store = open();
    const auto access = store->createAccess("test");
    // Joined as file names these give "../x.y", "x.a/b", ".y" and ".hidden.y": a climb out of the
    // directory, a subdirectory and two hidden files.
    for (const SecretItem& bad : {SecretItem{"../x", "y"}, SecretItem{"x", "a/b"},
                                  SecretItem{"", "y"}, SecretItem{".hidden", "y"}}) {
        EXPECT_EQ(store->find(bad).status, SecretStatus::failure) << bad.service << bad.account;
        EXPECT_EQ(store->add(bad, "x", *access), SecretStatus::failure);
        EXPECT_EQ(store->remove(bad), SecretStatus::failure);
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // Where "../x" with "y" would land: one level above `dir`.
    EXPECT_FALSE(fs::exists(root / "x.y"));
}

struct PlantedItem {
    const char* name;
    std::function<void(const fs::path& item, const fs::path& dir)> plant;
    // GoogleTest finds this by argument lookup and prints the case's name in place of its raw
    // bytes.
    friend void PrintTo(const PlantedItem& c, std::ostream* os) { *os << c.name; }
};

const PlantedItem plantedItems[] = {
    {"Symlink",
     [](const fs::path& item, const fs::path& dir) {
         // The target has a good mode, leaving the link itself as the reason to refuse.
         writeFile(dir / "real", "secret", 0600);
         fs::create_symlink(dir / "real", item);
     }},
    {"OtherOwner",
     [](const fs::path& item, const fs::path&) {
         // The mode is right, so only the owner differs. Giving a file away needs root.
         writeFile(item, "secret", 0600);
         ::chown(item.c_str(), otherUid, otherUid);
     }},
    {"GroupWritable", [](const fs::path& item, const fs::path&) { writeFile(item, "s", 0620); }},
    {"OtherWritable", [](const fs::path& item, const fs::path&) { writeFile(item, "s", 0602); }},
    {"Directory", [](const fs::path& item, const fs::path&) { fs::create_directory(item); }},
    {"Oversized",
     [](const fs::path& item, const fs::path&) {
         // One byte past the limit, the smallest size that is too large.
         writeFile(item, std::string(FileSecretStore::itemLimit + 1, 'x'), 0600);
     }},
};

class PlantedItemTest : public FileSecretStoreTest,
                        public ::testing::WithParamInterface<PlantedItem> {};

// The store opens on a good directory first, so the failures come from the item. They must be
// `failure`, not `notFound`, which would pass a planted item off as absent.
TEST_P(PlantedItemTest, CannotBeReadOrUpdated) {
    auto store = open();
    GetParam().plant(itemPath, dir);
    EXPECT_EQ(store->find(sample).status, SecretStatus::failure);
    // For the oversized item only reading is checked.
    if (std::string(GetParam().name) != "Oversized") {
        EXPECT_EQ(store->update(sample, "new"), SecretStatus::failure);
    }
}

INSTANTIATE_TEST_SUITE_P(Items, PlantedItemTest, ::testing::ValuesIn(plantedItems),
                         testing::CaseName{});

TEST_F(FileSecretStoreTest, NoAccessIsGivenOnceOthersCanListTheDirectory) {
    auto store = open();
    ::chmod(dir.c_str(), 0750);
    // The mode changed after open succeeded, so this passes only if createAccess looks at the
    // directory anew.
    EXPECT_FALSE(store->createAccess("test"));
}

struct PlantedDirectory {
    const char* name;
    std::function<void(const fs::path& dir, const TempRoot& root)> plant;
    friend void PrintTo(const PlantedDirectory& c, std::ostream* os) { *os << c.name; }
};

const PlantedDirectory plantedDirectories[] = {
    {"Symlink",
     [](const fs::path& dir, const TempRoot& root) {
         // A real directory with mode 0700, so that only the link can be at fault. The chmod makes
         // the mode independent of the umask.
         fs::create_directory(root / "real");
         ::chmod((root / "real").c_str(), 0700);
         fs::create_directory_symlink(root / "real", dir);
     }},
    {"OtherOwner",
     [](const fs::path& dir, const TempRoot&) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0700);
         ::chown(dir.c_str(), otherUid, otherUid);
     }},
    {"GroupWritable",
     [](const fs::path& dir, const TempRoot&) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0770);
     }},
    {"AFile", [](const fs::path& dir, const TempRoot&) { writeFile(dir, "", 0600); }},
};

class PlantedDirectoryTest : public FileSecretStoreTest,
                             public ::testing::WithParamInterface<PlantedDirectory> {};

// Plants before opening, and calls the store's own open because the fixture's would throw on the
// null expected here.
TEST_P(PlantedDirectoryTest, DoesNotOpen) {
    GetParam().plant(dir, root);
    EXPECT_FALSE(FileSecretStore::open(dir));
}

INSTANTIATE_TEST_SUITE_P(Directories, PlantedDirectoryTest, ::testing::ValuesIn(plantedDirectories),
                         testing::CaseName{});

// Open may create the last path component only, not those above it.
TEST_F(FileSecretStoreTest, AMissingParentIsNotCreated) {
    EXPECT_FALSE(FileSecretStore::open(root / "absent" / "keychain"));
    EXPECT_FALSE(fs::exists(root / "absent"));
}

}  // namespace
}  // namespace quorvane::helper
