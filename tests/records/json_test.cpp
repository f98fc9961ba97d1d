/*
 * Pins the JSON helpers that the record types build on: times as seconds from a reference date,
 * typed field readers, parsing and dumping. The field readers take a parsed object and a key, and
 * throw a DecodingError that carries the key when the value is missing or of the wrong type. Outer
 * decoders put their own key in front of such an error, so it ends up naming a full path. Parsing
 * is strict, while dumping repairs text that is not valid UTF-8.
 */
#include "core/records/json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

const SystemTime referenceDate = SystemTime{std::chrono::seconds{referenceDateUnixSeconds}};

TEST(Time, WholeSecondsAreWrittenAsAnInteger) {
    EXPECT_EQ(dumpJson(timeToJson(referenceDate + 100s)), "100");
    EXPECT_EQ(dumpJson(timeToJson(referenceDate - 1s)), "-1");
    EXPECT_EQ(dumpJson(timeToJson(referenceDate + 1500ms)), "1.5");
}

TEST(Time, ReadsIntegersAndFractions) {
    EXPECT_EQ(timeFromJson(Json(100), "t"), referenceDate + 100s);
    EXPECT_EQ(timeFromJson(Json(100.25), "t"), referenceDate + 100250ms);
    // Seconds before 2001 are negative; 978307200 of them lead back to the Unix epoch, which is
    // SystemTime{}.
    EXPECT_EQ(timeFromJson(Json(-978307200), "t"), SystemTime{});
}

TEST(Time, RefusesWhatIsNotAnInstant) {
    // 1e300 seconds lie far beyond what the clock can represent, so the range has to be checked
    // before converting: turning an out-of-range double into an integer is undefined in C++.
    for (const Json& bad : {Json("100"), Json(true), Json(1e300), Json(-1e300), Json::array()}) {
        EXPECT_THROW(timeFromJson(bad, "t"), DecodingError) << bad.dump();
    }
}

// Integers are held as signed 64-bit: 9223372036854775807 is accepted and one more is refused
// instead of wrapping negative. 5.0 is refused too, although its value is whole, because it is
// written as a fraction.
TEST(Fields, IntegersMustBeWholeJsonNumbersInRange) {
    struct Case {
        const char* text;
        bool accepted;
    } const cases[] = {
        {R"({"n":5})", true},
        {R"({"n":-5})", true},
        {R"({"n":9223372036854775807})", true},
        {R"({"n":9223372036854775808})", false},
        {R"({"n":18446744073709551615})", false},
        {R"({"n":5.0})", false},
        {R"({"n":5.5})", false},
        {R"({"n":true})", false},
        {R"({"n":"5"})", false},
        {R"({"n":null})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        // Parsing stands outside the expectations, so a refusal there can come from the field
        // reader alone.
        const Json json = parseJson(c.text);
        if (c.accepted) {
            EXPECT_NO_THROW(field::requiredInt(json, "n")) << c.text;
        } else {
            EXPECT_THROW(field::requiredInt(json, "n"), DecodingError) << c.text;
        }
    }
}

TEST(Fields, BooleansAreNotNumbers) {
    EXPECT_TRUE(field::requiredBool(parseJson(R"({"b":true})"), "b"));
    EXPECT_THROW(field::requiredBool(parseJson(R"({"b":1})"), "b"), DecodingError);
    EXPECT_THROW(field::requiredBool(parseJson(R"({"b":"true"})"), "b"), DecodingError);
}

TEST(Fields, OptionalTreatsNullAsAbsentButRejectsTheWrongType) {
    EXPECT_EQ(field::optionalString(parseJson(R"({"s":null})"), "s"), std::nullopt);
    EXPECT_EQ(field::optionalString(parseJson(R"({})"), "s"), std::nullopt);
    EXPECT_EQ(field::optionalString(parseJson(R"({"s":"x"})"), "s"), "x");
    EXPECT_THROW(field::optionalString(parseJson(R"({"s":1})"), "s"), DecodingError);
}

TEST(Fields, ErrorNamesTheKey) {
    try {
        field::requiredString(parseJson(R"({"other":1})"), "name");
        // Reached when nothing is thrown; without it the test would pass silently.
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.key(), "name");
        EXPECT_NE(std::string(error.what()).find("\"name\""), std::string::npos) << error.what();
    }
}

TEST(Fields, NestedErrorsCarryTheirPath) {
    const DecodingError inner("testing", "missing or null");
    EXPECT_EQ(inner.within("locations[2]").key(), "locations[2].testing");
    EXPECT_EQ(inner.within("locations[2]").within("snapshot").key(),
              "snapshot.locations[2].testing");
    // An empty key stands for the top level, so the prefix is used alone, with no trailing dot.
    EXPECT_EQ(DecodingError("", "expected an object").within("device").key(), "device");
}

TEST(Coding, DecodeRejectsTextThatIsNotJson) {
    for (const char* text : {"", "{", "nul", "{\"a\":1}x", "\xff"}) {
        EXPECT_THROW(parseJson(text), DecodingError) << text;
    }
}

TEST(Coding, AKeyNamedTwiceInOneObjectIsRefusedAtAnyDepth) {
    for (const char* text :
         {R"({"operation":"status","operation":"deactivate"})", R"({"a":1,"b":{"c":1,"c":1}})",
          R"([{"a":1},{"b":1,"b":2}])", R"({"a":{"x":1},"b":2,"a":3})"}) {
        EXPECT_THROW(parseJson(text), DecodingError) << text;
    }
    // The same name in different objects, or as a value, is no repetition.
    for (const char* text :
         {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", R"({"a":"a","b":{"c":1},"c":{"b":2}})"}) {
        EXPECT_NO_THROW(parseJson(text)) << text;
    }
}

TEST(Coding, DumpIsCompactAndReplacesInvalidUtf8) {
    // The lone 0xFF byte cannot occur in UTF-8 and comes out as U+FFFD, whose encoding is EF BF
    // BD.
    Json json{{"a", 1}, {"b", std::string("x\xff")}};
    EXPECT_EQ(dumpJson(json), "{\"a\":1,\"b\":\"x\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace quorvane
