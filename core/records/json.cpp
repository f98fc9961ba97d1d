/*
 * Reads and writes the JSON form of records and reports unusable input as DecodingError. Text
 * enters through parseJson, which refuses malformed input and repeated keys. The field helpers
 * then look a member up through present, decide whether its absence is an error, and check its
 * type before converting it. Points in time travel as seconds relative to a reference date, and
 * dumpJson turns a finished value back into text.
 */
#include "core/records/json.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace quorvane {

namespace {

std::string describe(const std::string& key, const std::string& problem) {
    if (key.empty()) {
        return "Invalid JSON: " + problem;
    }
    return "Invalid JSON at \"" + key + "\": " + problem;
}

// SystemTime counts nanoseconds in 64 bits (about 292 years either side of
// 1970); this bound keeps every accepted value representable.
constexpr double maxReferenceSeconds = 8.0e9;

}  // namespace

// The base class is initialised first, so describe reads both strings before they are moved into
// the members.
DecodingError::DecodingError(std::string key, std::string problem)
    : std::runtime_error(describe(key, problem)),
      key_(std::move(key)),
      problem_(std::move(problem)) {}

// Builds the path from the inside out as an error passes each level: "name" within "[2]" becomes
// "[2].name", and that within "checks" becomes "checks[2].name". An index attaches without a dot,
// and an empty key yields the parent alone.
DecodingError DecodingError::within(std::string_view parent) const {
    std::string path{parent};
    if (!key_.empty()) {
        path += key_.front() == '[' ? "" : ".";
        path += key_;
    }
    return DecodingError(std::move(path), problem_);
}

// The conversions run in long double (64-bit mantissa), which holds every
// nanosecond count exactly, so decoding what was encoded gives back the same
// instant and encoding is stable after one round.
constexpr long double nanosPerSecond = 1e9L;
constexpr long double referenceNanos = static_cast<long double>(referenceDateUnixSeconds) * 1e9L;

double secondsSinceReferenceDate(SystemTime t) {
    const auto sinceUnix =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const long double nanos = static_cast<long double>(sinceUnix.count()) - referenceNanos;
    return static_cast<double>(nanos / nanosPerSecond);
}

Json timeToJson(SystemTime t) {
    const double seconds = secondsSinceReferenceDate(t);
    // A whole number of seconds is written without a fraction ("100", not
    // "100.0"), as every other JSON coder does.
    if (std::trunc(seconds) == seconds) {
        return static_cast<std::int64_t>(seconds);
    }
    return seconds;
}

SystemTime timeFromJson(const Json& value, std::string_view key) {
    if (!value.is_number()) {
        throw DecodingError(std::string(key), "expected a number of seconds");
    }
    // Integers convert too, so both forms timeToJson writes are accepted.
    const double seconds = value.get<double>();
    // Must come before the conversion below: llroundl has no defined result for a value that does
    // not fit its return type.
    if (!std::isfinite(seconds) || std::fabs(seconds) > maxReferenceSeconds) {
        throw DecodingError(std::string(key), "point in time out of range");
    }
    const long double sinceUnix =
        static_cast<long double>(seconds) * nanosPerSecond + referenceNanos;
    // Rounds to the nearest nanosecond, since a fraction such as 0.3 has no exact double and
    // truncating could land one nanosecond early.
    const auto nanos = std::chrono::nanoseconds{std::llroundl(sinceUnix)};
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(nanos)};
}

namespace field {

const Json& object(const Json& value) {
    if (!value.is_object()) {
        // The key is empty because the value does not know its own place; within() can add it.
        throw DecodingError("", "expected an object");
    }
    return value;
}

// An absent member and an explicit null both give nullptr, while a value that is not an object
// throws. The pointer refers into obj and is good only while obj lives unchanged.
const Json* present(const Json& obj, const char* key) {
    const auto it = object(obj).find(key);
    if (it == obj.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const Json& required(const Json& obj, const char* key) {
    const Json* value = present(obj, key);
    if (value == nullptr) {
        throw DecodingError(key, "missing or null");
    }
    return *value;
}

namespace {

std::string asString(const Json& value, const char* key) {
    if (!value.is_string()) {
        throw DecodingError(key, "expected a string");
    }
    return value.get<std::string>();
}

std::int64_t asInt(const Json& value, const char* key) {
    // 1.0 is not an integer; a whole number beyond int64 is not one either.
    if (value.is_number_unsigned()) {
        // The parser stores non-negative whole numbers as unsigned, and is_number_integer is true
        // for those too, so this case goes first. Otherwise 9223372036854775808 would reach the
        // last return and come out negative.
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError(key, "integer out of range");
        }
        return static_cast<std::int64_t>(u);
    }
    // A whole number too large for 64 bits is parsed as floating point, so it is refused here
    // along with 1.0.
    if (!value.is_number_integer()) {
        throw DecodingError(key, "expected an integer");
    }
    return value.get<std::int64_t>();
}

bool asBool(const Json& value, const char* key) {
    if (!value.is_boolean()) {
        throw DecodingError(key, "expected true or false");
    }
    return value.get<bool>();
}

}  // namespace

std::string requiredString(const Json& obj, const char* key) {
    return asString(required(obj, key), key);
}

// Only absence or null gives nullopt; a member of the wrong type still throws, as in the other
// optional readers.
std::optional<std::string> optionalString(const Json& obj, const char* key) {
    const Json* value = present(obj, key);
    return value ? std::optional{asString(*value, key)} : std::nullopt;
}

std::int64_t requiredInt(const Json& obj, const char* key) {
    return asInt(required(obj, key), key);
}

std::optional<std::int64_t> optionalInt(const Json& obj, const char* key) {
    const Json* value = present(obj, key);
    return value ? std::optional{asInt(*value, key)} : std::nullopt;
}

bool requiredBool(const Json& obj, const char* key) {
    return asBool(required(obj, key), key);
}

std::optional<bool> optionalBool(const Json& obj, const char* key) {
    const Json* value = present(obj, key);
    return value ? std::optional{asBool(*value, key)} : std::nullopt;
}

SystemTime requiredTime(const Json& obj, const char* key) {
    return timeFromJson(required(obj, key), key);
}

std::optional<SystemTime> optionalTime(const Json& obj, const char* key) {
    const Json* value = present(obj, key);
    return value ? std::optional{timeFromJson(*value, key)} : std::nullopt;
}

// An empty value adds no member instead of writing null; present() reads both the same way.
void putOptionalTime(Json& out, const char* key, const std::optional<SystemTime>& value) {
    if (value) {
        out[key] = timeToJson(*value);
    }
}

}  // namespace field

std::string dumpJson(const Json& value) {
    // Writes compact text on one line and leaves non-ASCII characters unescaped. Invalid UTF-8 in
    // a string becomes the replacement character, where the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parseJson(std::string_view bytes) {
    // A member named twice is refused, not read by its last occurrence:
    // {"operation":"status","operation":"deactivate"} would otherwise say
    // one thing to whoever reads it first and do another.
    std::vector<std::set<std::string>> objects;
    // The callback keeps one key set per open object, so {"a":{"a":1}} passes, while the second
    // insert in {"a":1,"a":2} fails and sets this flag.
    bool repeated = false;
    const Json::parser_callback_t unique = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            objects.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !objects.empty()) {
            objects.pop_back();
        } else if (event == Json::parse_event_t::key && !objects.empty() &&
                   !objects.back().insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        // Returning true keeps the value; false would drop it from the result.
        return true;
    };
    Json parsed;
    try {
        parsed = Json::parse(bytes.begin(), bytes.end(), unique);
    } catch (const Json::exception&) {
        throw DecodingError("", "not valid JSON text");
    }
    // Tested after the whole text has been parsed, so input that is both malformed and repetitive
    // is reported as malformed.
    if (repeated) {
        throw DecodingError("", "a key appears twice in one object");
    }
    return parsed;
}

}  // namespace quorvane
