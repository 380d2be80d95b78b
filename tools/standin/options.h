#pragma once
// The stand-in's command line.
#include <optional>
#include <string>

#include "platform/error.h"

namespace pictavo::standin {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port, read back after binding
  std::string apiKey;
  std::optional<int> rateLimit;  // generation requests a second per key; nothing: no limit
  bool help = false;
};

// Reads `--port N`, `--host H`, `--api-key K`, `--rate-limit N` (also in the `--name=value` form)
// and `--help`.
// The key defaults to PICTAVO_STANDIN_KEY, else "standin-key". Only loopback hosts are accepted:
// the stand-in is a test double and must never be reachable from another machine.
Result<Options> parseOptions(int argc, char** argv);

std::string usageText();

// The base URL clients use: "http://127.0.0.1:PORT" (IPv6 hosts in brackets).
std::string baseUrl(const Options& options, int boundPort);

}  // namespace pictavo::standin
