/*
 * Draws bytes from OpenSSL's RAND_bytes and formats them as lower-case hex or as version-4 UUIDs.
 * A failing generator throws rather than returning bytes.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

namespace pictavo {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes takes an int count; a count of zero skips the call and yields "".
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    // Without a working random source no identifier or name can be trusted; stop here.
    throw std::runtime_error("random source unavailable");
  }
  return bytes;
}

std::string randomHex(std::size_t count) {
  std::string hex;
  hex.reserve(count * 2);
  // Each byte becomes two hex digits, so 16 bytes give 32 characters.
  for (unsigned char c : randomBytes(count)) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string newUUID() {
  std::string b = randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[static_cast<std::size_t>(i)]));
  }
  return out;
}

}  // namespace pictavo
