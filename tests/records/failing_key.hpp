#pragma once

// Decoding tables compare the key a decode fails on, so one assertion says
// both that the decode failed and which key the error names.

#include <string>

#include "core/records/json.hpp"

namespace quorvane {

// What failingKey gives for a call that decodes.
inline const std::string decoded = "<decoded>";

// The key named by the DecodingError `decodeCall` throws ("" for the top
// level), or `decoded` when it throws none.
template <class Decode>
std::string failingKey(Decode&& decodeCall) {
    try {
        (void)decodeCall();
    } catch (const DecodingError& error) {
        return error.key();
    }
    return decoded;
}

}  // namespace quorvane
