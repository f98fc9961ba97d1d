/*
 * Checks that generated identifiers are upper-case version 4 UUIDs that do not repeat, and that
 * the form check refuses near misses.
 */
#include "core/records/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane {
namespace {

TEST(UUIDTest, CanonicalUpperCaseVersion4) {
    for (int i = 0; i < 100; ++i) {
        const std::string id = makeUUID();
        ASSERT_TRUE(isCanonicalUUID(id)) << id;
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant bits 10 leave 8, 9, A or B.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    }
}

TEST(UUIDTest, DoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(seen.insert(makeUUID()).second);
    }
}

TEST(UUIDTest, CanonicalFormCheck) {
    EXPECT_TRUE(isCanonicalUUID("0F8E5C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B"));
    for (const char* bad :
         {"0f8e5c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "0F8E5C2A1B3D4E5F8A9B0C1D2E3F4A5B",
          "0F8E5C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5", "0F8E5C2A-1B3D-4E5F-8A9B0-C1D2E3F4A5B",
          "0F8E5C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5G", ""}) {
        EXPECT_FALSE(isCanonicalUUID(bad)) << bad;
    }
}

}  // namespace
}  // namespace quorvane
