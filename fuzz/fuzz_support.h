#pragma once
// What the fuzz targets share: a private working folder for the files they write, and a check
// that stops the run with a message when a property does not hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pictavo::fuzz {

// A folder made once per process under $TMPDIR (or /tmp) and removed at exit.
const std::string& workDirectory();

// Aborts with `what` (so the fuzzer records the input) when `condition` is false.
void require(bool condition, std::string_view what);

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pictavo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
