#pragma once

// Base64 of RFC 4648 (standard alphabet, padded), through OpenSSL. Decoding
// is strict, so that one text stands for one byte string: the decoders of
// the profile's certificate and the DNS record refuse what a lenient one
// would quietly accept.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::string encodeBase64(std::string_view bytes);

// The bytes of `text`, or nullopt unless it is canonical Base64: a multiple
// of 4 characters of the alphabet, "=" only as the last one or two, and the
// bits the padding leaves over all zero. White space and line breaks are
// refused, not skipped. "" decodes to "".
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace quorvane
