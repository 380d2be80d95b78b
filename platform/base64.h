#pragma once
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pictavo {

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict standard padded decoding. Fails with "illegal base64 data at input byte N", N being the
// offset of the first byte that cannot be decoded (or of the incomplete final group).
Result<std::string> base64Decode(std::string_view text);

}  // namespace pictavo
