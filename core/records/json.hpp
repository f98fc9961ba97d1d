#pragma once

// The JSON coding shared by every record. nlohmann::json converts silently
// (true reads as 1, 3.25 as 3), so every read goes through the checked
// accessors below; a record either decodes whole or throws DecodingError.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.hpp"

namespace quorvane {

using Json = nlohmann::json;

// A value that does not have the JSON form its record requires. `key` is the
// path of the offending value ("locations[2].testing"); empty for the top
// level.
class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string key, std::string problem);

    const std::string& key() const { return key_; }
    const std::string& problem() const { return problem_; }

    // The same error seen from the enclosing object, whose member `parent`
    // holds the value that failed.
    DecodingError within(std::string_view parent) const;

private:
    std::string key_;
    std::string problem_;
};

// Points in time travel as seconds (with fraction) since 2001-01-01 UTC.
inline constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;
Json timeToJson(SystemTime t);
// Throws DecodingError naming `key` for a non-number or a value outside the
// range a SystemTime can hold.
SystemTime timeFromJson(const Json& value, std::string_view key);
// Seconds since 2001-01-01 for a SystemTime, and back.
double secondsSinceReferenceDate(SystemTime t);

namespace field {

// Fails unless `value` is a JSON object.
const Json& object(const Json& value);

std::string requiredString(const Json& object, const char* key);
std::optional<std::string> optionalString(const Json& object, const char* key);
std::int64_t requiredInt(const Json& object, const char* key);
std::optional<std::int64_t> optionalInt(const Json& object, const char* key);
bool requiredBool(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
SystemTime requiredTime(const Json& object, const char* key);
std::optional<SystemTime> optionalTime(const Json& object, const char* key);

// The member `key`, or nullptr when it is missing or null.
const Json* present(const Json& object, const char* key);
// The member `key`; throws when it is missing or null.
const Json& required(const Json& object, const char* key);

template <class T, class... Args>
T requiredRecord(const Json& object, const char* key, Args&&... args) {
    const Json& value = required(object, key);
    try {
        return T::fromJson(value, std::forward<Args>(args)...);
    } catch (const DecodingError& error) {
        throw error.within(key);
    }
}

template <class T, class... Args>
std::optional<T> optionalRecord(const Json& object, const char* key, Args&&... args) {
    const Json* value = present(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    try {
        return T::fromJson(*value, std::forward<Args>(args)...);
    } catch (const DecodingError& error) {
        throw error.within(key);
    }
}

template <class T>
std::vector<T> requiredList(const Json& object, const char* key) {
    const Json& value = required(object, key);
    if (!value.is_array()) {
        throw DecodingError(key, "expected an array");
    }
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        try {
            items.push_back(T::fromJson(value[i]));
        } catch (const DecodingError& error) {
            throw error.within(std::string(key) + "[" + std::to_string(i) + "]");
        }
    }
    return items;
}

// Writes `key` only when the optional holds a value: absent fields are left
// out, never written as null.
template <class T>
void putOptional(Json& out, const char* key, const std::optional<T>& value) {
    if (value) {
        if constexpr (requires { value->toJson(); }) {
            out[key] = value->toJson();
        } else {
            out[key] = *value;
        }
    }
}

void putOptionalTime(Json& out, const char* key, const std::optional<SystemTime>& value);

}  // namespace field

// Compact JSON text; invalid UTF-8 in a string is replaced, never thrown on.
std::string dumpJson(const Json& value);

template <class T>
std::string encode(const T& record) {
    return dumpJson(record.toJson());
}

// Parses `bytes` and decodes a T; text that is not JSON is a DecodingError
// too. Extra arguments go to T::fromJson (the `now` of records that hold
// Tokens).
Json parseJson(std::string_view bytes);

template <class T, class... Args>
T decode(std::string_view bytes, Args&&... args) {
    return T::fromJson(parseJson(bytes), std::forward<Args>(args)...);
}

}  // namespace quorvane
