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

namespace {

// Finds the first offending byte of an input the fast path refused. Hand-written because the error
// must name that offset; OpenSSL's decoder reports no position.
Result<std::string> decodeReportingPosition(std::string_view text) {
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

// Well-formed input: whole groups of the alphabet, "=" only as one or two final padding places.
bool wellFormed(std::string_view text) {
  static constexpr auto table = decodeTable();
  std::size_t n = text.size();
  if (n % 4 != 0) return false;
  bool bad = false;
  for (std::size_t i = 0; i + 2 < n; ++i) bad |= table[static_cast<unsigned char>(text[i])] < 0;
  if (bad || n == 0) return !bad;
  char a = text[n - 2], b = text[n - 1];
  bool aOk = table[static_cast<unsigned char>(a)] >= 0 || (a == '=' && b == '=');
  bool bOk = table[static_cast<unsigned char>(b)] >= 0 || b == '=';
  return aOk && bOk;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  if (!wellFormed(text)) return decodeReportingPosition(text);
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return decodeReportingPosition(text);
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace pictavo
