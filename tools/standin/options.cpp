/*
 * Turns the command line into Options. The API key is set first from PICTAVO_STANDIN_KEY or the
 * built-in default, then the arguments are read in order, so a later --api-key overrides the
 * environment and a repeated option keeps its last value. Each option takes its value after "=" or
 * from the next argument. The first value that fails its check (port range, loopback host,
 * rate-limit bounds, empty key) ends parsing with that error. baseUrl later combines the chosen
 * host with the port actually bound.
 */
#include "tools/standin/options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace pictavo::standin {
namespace {

constexpr std::string_view kDefaultKey = "standin-key";
// Far above anything a client sends; keeps the bucket arithmetic well inside a double's precision.
constexpr int kMaxRateLimit = 1'000'000;

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

Result<int> parsePort(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars must consume the whole text, so "80x" is refused at the 'x' and "-1" parses but is
  // refused by the range check; 0 passes and means a free port.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return fail("invalid port: " + std::string(text));
  }
  return port;
}

Result<int> parseRateLimit(std::string_view text) {
  int perSecond = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), perSecond);
  // The same whole-text rule applies here, but 0 is refused: a limit of zero would refuse every
  // request.
  if (ec != std::errc() || end != text.data() + text.size() || perSecond < 1 || perSecond > kMaxRateLimit) {
    return fail("invalid rate limit: " + std::string(text) + " (requests a second, a whole number from 1 to " +
                std::to_string(kMaxRateLimit) + ")");
  }
  return perSecond;
}

}  // namespace

std::string usageText() {
  return "usage: pictavo-standin [--port N] [--host 127.0.0.1] [--api-key KEY] [--rate-limit N]\n"
         "  --port N        port to listen on; 0 (the default) picks a free one\n"
         "  --host H        loopback address to bind (default 127.0.0.1)\n"
         "  --api-key KEY   key expected in X-API-Key (default: $PICTAVO_STANDIN_KEY, else standin-key)\n"
         "  --rate-limit N  at most N image and video start requests a second per X-API-Key value\n"
         "                  (bursts of up to N); the rest are answered 429 with Retry-After. Default: no limit\n"
         "The first line written to standard output is the base URL.\n";
}

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  // A variable that is set but empty counts as unset, so the default key applies.
  if (const char* env = std::getenv("PICTAVO_STANDIN_KEY"); env && *env) {
    options.apiKey = env;
  } else {
    options.apiKey = std::string(kDefaultKey);
  }

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool hasValue = false;
    // Only arguments starting with "--" are split at '=', and the value is taken as written:
    // "--host=" yields an empty value and does not consume the next argument.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Anything else, including positional arguments and single-dash forms other than -h, is
    // rejected before any value is read.
    if (name != "--port" && name != "--host" && name != "--api-key" && name != "--rate-limit") {
      return fail("unknown option: " + std::string(arg));
    }
    if (!hasValue) {
      // Covers an option given as the last argument, e.g. "--port" with nothing after it.
      if (i + 1 >= argc) return fail("missing value for " + std::string(name));
      value = argv[++i];
    }
    if (name == "--port") {
      auto port = parsePort(value);
      if (!port) return std::unexpected(port.error());
      options.port = *port;
    } else if (name == "--host") {
      if (!isLoopbackHost(value)) {
        return fail("refusing to bind " + std::string(value) + ": only loopback addresses are allowed");
      }
      options.host = value == "localhost" ? "127.0.0.1" : std::string(value);
    } else if (name == "--rate-limit") {
      auto perSecond = parseRateLimit(value);
      if (!perSecond) return std::unexpected(perSecond.error());
      options.rateLimit = *perSecond;
    } else {
      if (value.empty()) return fail("the API key must not be empty");
      options.apiKey = value;
    }
  }
  return options;
}

std::string baseUrl(const Options& options, int boundPort) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(boundPort);
}

}  // namespace pictavo::standin
