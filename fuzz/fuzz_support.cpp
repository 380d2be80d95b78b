/*
 * Gives each fuzz process one private working folder, made on first use and removed at exit, and a
 * property check that prints its message to stderr and aborts.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pictavo::fuzz {

const std::string& workDirectory() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pictavo-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's in place, so afterwards pattern holds the created folder's
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(workDirectory(), ignored);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

void require(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace pictavo::fuzz
