#pragma once

// Framing of the helper socket: each message is a 4-byte big-endian length
// followed by that many bytes. One request and one reply per connection; an
// empty reply is a zero-length frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr std::size_t frameHeaderBytes = 4;

// A request announcing this many bytes or more gets the empty reply without
// its body being read (16,383 is still accepted).
inline constexpr std::size_t maxRequestBytes = 16384;

// Replies carry whole snapshots and have no protocol limit; a client still
// refuses to allocate more than this for one.
inline constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;

using FrameHeader = std::array<unsigned char, frameHeaderBytes>;

FrameHeader encodeFrameHeader(std::uint32_t length);

// The length announced by a header.
std::uint32_t decodeFrameHeader(const FrameHeader& header);

// The header followed by `payload`. Throws std::length_error for a payload
// that a 32-bit length cannot announce.
std::string encodeFrame(std::string_view payload);

constexpr bool requestLengthAccepted(std::uint32_t length) {
    return length < maxRequestBytes;
}

}  // namespace quorvane
