#include "core/encoding/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

using namespace std::string_literals;

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes += static_cast<char>(i * 37);
        const auto text = encodeBase64(bytes);
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4) << i;
        ASSERT_EQ(decodeBase64(text), bytes) << i;
    }
}

TEST(Base64, TheVectorsOfRFC4648) {
    const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encodeBase64(bytes), text) << bytes;
        EXPECT_EQ(decodeBase64(text), bytes) << text;
    }
    EXPECT_EQ(decodeBase64("AP8="), "\x00\xff"s);
}

// OpenSSL's own decoder accepts most of these: it skips white space around
// the text, reads "=" anywhere as zero bits and ignores the bits padding
// leaves over.
TEST(Base64, RefusesAnythingButTheCanonicalForm) {
    const std::string refused[] = {
        "Zm9",           // length not a multiple of 4
        "Zm9vY",         //
        "Zg",            // padding left out
        "Zg===",         // three "="
        "Z===",          //
        "====",          // nothing but padding
        "Zm=v",          // "=" before the end
        "Z=9v",          //
        "Zg=a",          //
        "=Zm9",          //
        "Zm9=Zm9v",      // padding in the middle
        "Zm9vZg==Zm9v",  //
        "Zh==",          // bits past the data not zero
        "Zm9=",          //
        "Zm9v\n",        // line break
        "Zm9v\r\n",      //
        " Zm9v",         // white space around or inside
        "Zm9v ",         //
        "Zm 9",          //
        "Zm9\tv",        //
        "Zm9-",          // the URL-safe alphabet
        "Zm9_",          //
        "Zm9*",          // outside any alphabet
        "Zm\0v"s,        // a NUL
        "Zm9\xc3",       // a byte past ASCII
    };
    for (const auto& text : refused) {
        EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
    }
    EXPECT_EQ(decodeBase64(""), "");
}

}  // namespace
}  // namespace quorvane
