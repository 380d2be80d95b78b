#pragma once
#include <cstddef>
#include <string>

namespace pictavo {

// Bytes from the operating system's cryptographic generator.
std::string randomBytes(std::size_t count);
// `count` random bytes as lower-case hex.
std::string randomHex(std::size_t count);
// A random version-4 UUID in its 36-character lower-case form.
std::string newUUID();

}  // namespace pictavo
