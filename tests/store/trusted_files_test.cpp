/*
 * Checks SecureStore's static functions for files that must not be open to change by others:
 * validate judges a path, rootData reads a file up to a limit, and copyExecutable installs a
 * program after comparing its digest. The first two run mostly from tables whose entries plant one
 * file, directory or link in a fresh root and name the expected outcome. The copy tests share a
 * fixture with a source program and a destination whose directory does not exist yet. Files are
 * created as root and some are given to another uid, so the tests have to run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "helper/store/secure_store.hpp"
#include "tests/store/expect_error.hpp"
#include "tests/store/sha256.hpp"
#include "tests/store/temp_root.hpp"

namespace quorvane::helper {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The texts tell the stages apart: a path that cannot be opened, one that opens but has the wrong
// owner, mode or type, and one whose content exceeds the limit.
const std::string cannotOpen = "A protected VPN file could not be opened.";
const std::string unsafeFile = "A protected VPN file has unsafe ownership or permissions.";
const std::string tooLarge = "A protected VPN file is too large.";
const std::string integrity =
    "The installed VPN executable failed its integrity check. Reinstall the app.";
const std::string cannotPrepare = "Could not prepare the protected VPN executable.";

std::string upper(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, hence the step through unsigned
        // char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool hasTemporaries(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The finished copy is called "openvpn" in these tests, so this prefix matches only
        // working files.
        if (entry.path().filename().string().starts_with("executable.")) {
            return true;
        }
    }
    return false;
}

// --- validate -------------------------------------------------------------

struct ValidateCase {
    const char* name;
    std::function<fs::path(const TempRoot&)> plant;
    // The uid the path is expected to belong to, which need not be root.
    std::uint32_t owner;
    // True demands a directory. False does not demand a file: the table has a directory accepted
    // with it.
    bool directory;
    bool accepted;
    friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
};

fs::path plainFile(const TempRoot& root, mode_t mode) {
    writeFile(root / "file", "x", mode);
    return root / "file";
}

// The umask can take bits away from a new directory, so chmod sets the exact mode, including the
// write and sticky bits the cases depend on.
fs::path plainDir(const TempRoot& root, mode_t mode) {
    fs::create_directory(root / "dir");
    ::chmod((root / "dir").c_str(), mode);
    return root / "dir";
}

// lchown would change a link itself rather than its target. A failure throws, so that a run
// without the needed rights is not taken for a refusal by the code under test.
fs::path chowned(fs::path path) {
    if (::lchown(path.c_str(), otherUid, otherUid) != 0) {
        throw std::runtime_error("lchown failed");
    }
    return path;
}

// The last three values of an entry are the expected owner, whether a directory is demanded, and
// whether the path is accepted. The sticky bit does not help: 01777 is refused just like 0770.
const ValidateCase validateCases[] = {
    {"RootFile", [](auto& r) { return plainFile(r, 0644); }, 0, false, true},
    {"RootDirectory", [](auto& r) { return plainDir(r, 0755); }, 0, true, true},
    {"FileWhereDirectoryIsNeeded", [](auto& r) { return plainFile(r, 0600); }, 0, true, false},
    {"DirectoryWhereFileIsAsked", [](auto& r) { return plainDir(r, 0700); }, 0, false, true},
    {"GroupWritableFile", [](auto& r) { return plainFile(r, 0620); }, 0, false, false},
    {"OtherWritableFile", [](auto& r) { return plainFile(r, 0602); }, 0, false, false},
    {"GroupWritableDirectory", [](auto& r) { return plainDir(r, 0770); }, 0, true, false},
    {"StickyOtherWritableDirectory", [](auto& r) { return plainDir(r, 01777); }, 0, true, false},
    {"FileOfAnotherUser", [](auto& r) { return chowned(plainFile(r, 0600)); }, 0, false, false},
    {"FileOfTheExpectedOtherUser", [](auto& r) { return chowned(plainFile(r, 0600)); }, otherUid,
     false, true},
    {"SymlinkToASafeFile",
     [](auto& r) {
         // The target would pass by itself, so the refusal is due to the link.
         plainFile(r, 0600);
         fs::create_symlink(r / "file", r / "link");
         return r / "link";
     },
     0, false, false},
    {"SymlinkToASafeDirectory",
     [](auto& r) {
         plainDir(r, 0700);
         fs::create_symlink(r / "dir", r / "link");
         return r / "link";
     },
     0, true, false},
    {"Missing", [](auto& r) { return r / "missing"; }, 0, false, false},
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

// A refusal has to carry the unsafe-path text whatever the cause, even for a missing path.
TEST_P(Validate, AcceptsOnlyPathsNobodyElseCouldHaveChanged) {
    TempRoot root;
    const fs::path path = GetParam().plant(root);
    auto check = [&] { SecureStore::validate(path, GetParam().owner, GetParam().directory); };
    if (GetParam().accepted) {
        EXPECT_NO_THROW(check());
    } else {
        EXPECT_TRUE(failsWith(check, unsafePath));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Validate, ::testing::ValuesIn(validateCases), testing::CaseName{});

// --- rootData -------------------------------------------------------------

TEST(RootData, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore) {
    TempRoot root;
    // The limit is inclusive: 65'536 bytes come back whole, and 65'537 are an error rather than a
    // shortened result.
    writeFile(root / "at", std::string(65'536, 'a'), 0644);
    writeFile(root / "over", std::string(65'537, 'b'), 0644);
    EXPECT_EQ(SecureStore::rootData(root / "at", 65'536), std::string(65'536, 'a'));
    EXPECT_TRUE(failsWith([&] { SecureStore::rootData(root / "over", 65'536); }, tooLarge));
}

TEST(RootData, AnEmptyFileIsEmptyData) {
    TempRoot root;
    writeFile(root / "empty", "", 0600);
    // Empty content is a valid result and must not be confused with a failed read.
    EXPECT_EQ(SecureStore::rootData(root / "empty", 10), "");
}

TEST(RootData, AFileThatGrowsAfterItsSizeWasCheckedIsTooLarge) {
    // Kernel files report size 0 to fstat and then deliver their text: the
    // same as a file that grew between the check and the read.
    ASSERT_EQ(SecureStore::rootData("/proc/version", 4096).empty(), false);
    // The read with 4096 has just succeeded, so the limit of 8 alone makes this one fail. It shows
    // that the bytes actually read are counted, not just the size reported beforehand.
    EXPECT_TRUE(failsWith([] { SecureStore::rootData("/proc/version", 8); }, tooLarge));
}

struct RootDataCase {
    const char* name;
    std::function<fs::path(const TempRoot&)> plant;
    const std::string* message;
    friend void PrintTo(const RootDataCase& c, std::ostream* os) { *os << c.name; }
};

// A link fails at the opening, even though its target is a proper root file. A directory and a
// FIFO get the text for unsafe files instead, because they are refused for what they are.
const RootDataCase rootDataCases[] = {
    {"Missing", [](auto& r) { return r / "missing"; }, &cannotOpen},
    {"SymlinkToARootFile",
     [](auto& r) {
         plainFile(r, 0600);
         fs::create_symlink(r / "file", r / "link");
         return r / "link";
     },
     &cannotOpen},
    {"OwnedByAnotherUser", [](auto& r) { return chowned(plainFile(r, 0600)); }, &unsafeFile},
    {"GroupWritable", [](auto& r) { return plainFile(r, 0660); }, &unsafeFile},
    {"OtherWritable", [](auto& r) { return plainFile(r, 0606); }, &unsafeFile},
    {"Directory", [](auto& r) { return plainDir(r, 0700); }, &unsafeFile},
    {"Fifo",
     [](auto& r) {
         ::mkfifo((r / "fifo").c_str(), 0600);
         // Opening a FIFO for reading normally waits for a writer, and there is none. If the open
         // could block, this case would hang instead of failing.
         return r / "fifo";
     },
     &unsafeFile},
};

class RootDataRefuses : public ::testing::TestWithParam<RootDataCase> {};

TEST_P(RootDataRefuses, UntrustedFilesWithTheirMessage) {
    TempRoot root;
    const fs::path path = GetParam().plant(root);
    // The planted files are far below the limit, so size plays no part in these refusals.
    EXPECT_TRUE(failsWith([&] { SecureStore::rootData(path, 65'536); }, *GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Files, RootDataRefuses, ::testing::ValuesIn(rootDataCases),
                         testing::CaseName{});

// --- copyExecutable -------------------------------------------------------

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

class CopyExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        // The literal is split after \x7f because the E that follows is a hex digit and would
        // become part of the escape. The length 24 is that one byte plus the 23 of the text, which
        // makes 5024 bytes with the padding.
        bytes = std::string(
                    "\x7f"
                    "ELF pretend executable\n",
                    24) +
                std::string(5000, '\x90');
        writeFile(source, bytes, 0755);
        // Only "storage" is made here. Its child "bin" is left for copyExecutable to create.
        fs::create_directory(root / "storage");
    }

    // Comes before the paths below, whose initializers use it.
    TempRoot root;
    fs::path source = root / "openvpn";
    fs::path destination = root / "storage" / "bin" / "openvpn";
    std::string bytes;
};

TEST_F(CopyExecutable, CreatesTheDirectoryAndAnIdenticalReadOnlyCopy) {
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    EXPECT_EQ(modeOf(destination.parent_path()), 0700u);
    // Without a write bit even for the owner, the mode 0500 also differs from the source's 0755,
    // so it is set by the copy and not taken over.
    EXPECT_EQ(modeOf(destination), 0500u);
    EXPECT_EQ(readFile(destination), bytes);
    EXPECT_FALSE(hasTemporaries(destination.parent_path()));
}

TEST_F(CopyExecutable, ReplacesAnEarlierCopy) {
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    const std::string newer = bytes + "v2";
    writeFile(source, newer, 0755);
    // The existing copy has no write bit, and still the new content must take its place with the
    // same mode.
    SecureStore::copyExecutable(source, destination, sha256(newer));
    EXPECT_EQ(readFile(destination), newer);
    EXPECT_EQ(modeOf(destination), 0500u);
}

TEST_F(CopyExecutable, AnUpperCaseDigestFailsTheIntegrityCheckAndWritesNothing) {
    // The digest is compared as text, so the case of the letters counts and callers have to pass
    // lower-case hex.
    EXPECT_TRUE(
        failsWith([&] { SecureStore::copyExecutable(source, destination, upper(sha256(bytes))); },
                  integrity));
    // Not even the directory exists, so the digest is checked before anything is created.
    EXPECT_FALSE(fs::exists(destination.parent_path()));
}

TEST_F(CopyExecutable, AnotherFilesDigestFailsTheIntegrityCheck) {
    EXPECT_TRUE(failsWith(
        [&] { SecureStore::copyExecutable(source, destination, sha256(bytes + "x")); }, integrity));
}

TEST_F(CopyExecutable, AnUntrustedSourceIsNeverCopied) {
    ::chmod(source.c_str(), 0775);
    // The digest matches, which leaves the group's write bit in 0775 as the only reason to refuse.
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          unsafeFile));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(CopyExecutable, AMissingParentIsNotCreatedAndItsErrorPassesUnchanged) {
    // Two levels are missing here. Only the last directory is ever created, so "absent" makes the
    // call fail with the system's own ENOENT.
    const fs::path deep = root / "absent" / "bin" / "openvpn";
    try {
        SecureStore::copyExecutable(source, deep, sha256(bytes));
        ADD_FAILURE() << "copied into a missing parent";
    } catch (const ClientError& e) {
        ADD_FAILURE() << "ClientError " << e.what();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_F(CopyExecutable, AnUnsafeExistingDirectoryIsRefused) {
    fs::create_directory(destination.parent_path());
    ::chmod(destination.parent_path().c_str(), 0777);
    // An existing directory is neither repaired nor used: with mode 0777 others could exchange the
    // program in it.
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          unsafePath));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(CopyExecutable, ASymlinkedDirectoryIsRefused) {
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", destination.parent_path());
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          unsafePath));
    // The refusal must come before the first write, or a temporary would turn up behind the link.
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(CopyExecutable, AFailedMoveRemovesTheTemporary) {
    // A non-empty directory in the destination's place cannot be replaced.
    fs::create_directories(destination / "occupied");
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          cannotPrepare));
    EXPECT_FALSE(hasTemporaries(destination.parent_path()));
}

// The copy is verified once per change of the source: while the source and
// the copy are both as they were, the copy is kept without a second digest.
TEST_F(CopyExecutable, AnUnchangedSourceKeepsTheVerifiedCopy) {
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    const auto first = inodeOf(destination);
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    // A new copy would be a new file with another inode, so an equal number shows that the first
    // one was kept.
    EXPECT_EQ(inodeOf(destination), first) << "copied again although nothing changed";
    EXPECT_EQ(readFile(destination), bytes);
}

TEST_F(CopyExecutable, AChangedSourceIsVerifiedAgain) {
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    // Keeping the size equal means that a comparison of sizes alone would miss the change.
    std::string same = bytes;
    same.back() = 'x';  // same size, other content
    writeFile(source, same, 0755);
    // The old digest no longer fits the new content. Had the earlier verification been reused,
    // this call would have succeeded.
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          integrity));
    SecureStore::copyExecutable(source, destination, sha256(same));
    EXPECT_EQ(readFile(destination), same);
}

TEST_F(CopyExecutable, AnAlteredCopyIsMadeAgain) {
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    {
        // Root may write despite the mode 0500, so the copy can be altered in place while the
        // source stays untouched.
        std::ofstream altered{destination, std::ios::binary | std::ios::trunc};
        altered << "tampered";
    }
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    EXPECT_EQ(readFile(destination), bytes);

    ::chmod(destination.c_str(), 0700);
    // Here the content is right and only the mode differs, which must also be noticed and put back
    // to 0500.
    SecureStore::copyExecutable(source, destination, sha256(bytes));
    EXPECT_EQ(modeOf(destination), 0500u);
}

TEST_F(CopyExecutable, AFileLargerThanOneChunkIsCopiedWhole) {
    // 3 * 64 * 1024 + 17 is 196,625 bytes, so in steps of 64 KiB there are three full ones and a
    // rest of 17.
    std::string large(3 * 64 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // Without the second term the bytes would repeat every 256 and all 64 KiB blocks would be
        // alike. i / 251 grows by 261 or 262 from one block to the next, which shifts the values
        // by 5 or 6, so a repeated or swapped block shows up.
        large[i] = static_cast<char>(i * 7 + i / 251);
    }
    writeFile(source, large, 0755);
    SecureStore::copyExecutable(source, destination, sha256(large));
    EXPECT_EQ(readFile(destination), large);
}

TEST_F(CopyExecutable, AProgramOverTheLimitIsTooLargeNotUnsafe) {
    // A program that still carries its debug information: sparse, so the
    // test writes nothing of its size.
    ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(SecureStore::executableLimit) + 1), 0);
    // The digest no longer fits the lengthened file either, so getting the size message shows that
    // the limit is applied before the digest is compared.
    EXPECT_TRUE(failsWith([&] { SecureStore::copyExecutable(source, destination, sha256(bytes)); },
                          tooLarge));
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace quorvane::helper
