#include "platform/base64.h"

#include <openssl/evp.h>

#include <array>

namespace pictavo {
namespace {

constexpr std::array<signed char, 256> decodeTable() {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

std::unexpected<Error> corrupt(std::size_t offset) {
  return errorf("illegal base64 data at input byte %d", offset);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    // OpenSSL writes whole groups with padding and a terminating NUL we do not keep.
    std::string buffer(out.size() + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Hand-written because the error must name the offending offset and padding must be strict;
// OpenSSL's decoder accepts missing padding and reports no position.
Result<std::string> base64Decode(std::string_view text) {
  static constexpr auto table = decodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t groupStart = i;
    unsigned values[4] = {0, 0, 0, 0};
    int have = 0;
    int padding = 0;
    while (have + padding < 4) {
      if (i >= text.size()) return corrupt(groupStart);  // incomplete final group
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '=') {
        // Padding may only fill the last one or two places of a group.
        if (have < 2) return corrupt(i);
        ++padding;
        ++i;
        continue;
      }
      if (padding > 0 || table[c] < 0) return corrupt(i);
      values[have++] = static_cast<unsigned>(table[c]);
      ++i;
    }
    unsigned word = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    out += static_cast<char>(word >> 16 & 0xFF);
    if (have > 2) out += static_cast<char>(word >> 8 & 0xFF);
    if (have > 3) out += static_cast<char>(word & 0xFF);
    if (padding > 0 && i < text.size()) return corrupt(i);  // data after the padding
  }
  return out;
}

}  // namespace pictavo
