// Base64 of RFC 4648 (standard alphabet, "=" padding). Decoding is strict:
// padding where the standard puts it, CR and LF skipped anywhere, any other
// character outside the alphabet refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::base64 {

std::string Encode(std::string_view data);
void EncodeTo(std::string_view data, std::string& out);
size_t EncodedLength(size_t n);
// The error text names the offending input position, never the content.
std::expected<std::string, base::Error> Decode(std::string_view text);

}  // namespace agent::base64
