#include "core/encoding/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace quorvane {
namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3) {
        throw std::length_error("too large for Base64");
    }
    // EVP_EncodeBlock ends what it writes with a NUL, which is cut off.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        bytesOf(bytes), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // EVP_DecodeBlock skips white space around the text, does not look at
    // where a "=" stands, and counts the padding as decoded zero bytes; so
    // the form is checked here and the padding's bytes taken off after.
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::string{};
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), inAlphabet)) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        bytesOf(text), static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
        return std::nullopt;
    }
    // A "=" decodes as zero bits, so the bytes it stands for hold exactly
    // the bits the last character carried past the data: they must be zero,
    // or two texts would decode alike.
    if (std::any_of(bytes.end() - static_cast<std::ptrdiff_t>(padding), bytes.end(),
                    [](char c) { return c != '\0'; })) {
        return std::nullopt;
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace quorvane
