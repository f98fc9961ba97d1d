#include "core/records/uuid.hpp"

#include <uuid/uuid.h>

#include <array>
#include <cstddef>

namespace quorvane {

namespace {

bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::string makeUUID() {
    // libuuid draws the bytes from getrandom() and sets the version and
    // variant bits; its upper-case form is ours, character for character.
    uuid_t bytes;
    uuid_generate_random(bytes);
    std::array<char, 37> text{};  // 36 characters and the NUL
    uuid_unparse_upper(bytes, text.data());
    return std::string(text.data(), 36);
}

bool isCanonicalUUID(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i) ? text[i] != '-' : !isUpperHex(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
