/*
 * Builds and reads the length prefix that precedes each message. The payload's size is checked,
 * turned into four bytes and placed in front of it; the decoder reverses only the header step.
 */
#include "core/records/frame.hpp"

#include <limits>
#include <stdexcept>

namespace quorvane {

FrameHeader encodeFrameHeader(std::uint32_t length) {
    return FrameHeader{
        static_cast<unsigned char>(length >> 24),
        static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length),
    };
}

std::uint32_t decodeFrameHeader(const FrameHeader& header) {
    // Each byte is widened first, since shifting a promoted int could reach its sign bit. 00 00 01
    // 02 gives 256 + 2 = 258.
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

std::string encodeFrame(std::string_view payload) {
    // Checked before the cast below, which would silently keep only the low 32 bits and announce
    // too short a frame.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("frame payload too large");
    }
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    std::string frame(header.begin(), header.end());
    frame.append(payload);
    return frame;
}

}  // namespace quorvane
