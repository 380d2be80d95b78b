// The page's bound calls as they arrive over the bridge: any body is answered with a JSON object
// holding either the result or an error text, and arguments reach the method decoded exactly.
#include <string>
#include <vector>

#include "backend/config.h"
#include "backend/image_generation_service.h"
#include "bridge/registry.h"
#include "bridge/ui_server.h"
#include "fuzz/fuzz_support.h"

using namespace pictavo;

namespace {

// Methods of the kinds the page calls, answering with what they were given.
void bindEchoes(BridgeRegistry& made) {
  made.bind("Echo", "Text", std::function<std::string(std::string)>([](std::string s) { return s; }));
  made.bind("Echo", "Number", std::function<std::int64_t(std::int64_t)>([](std::int64_t n) { return n; }));
  made.bind("Echo", "Pair", std::function<bool(bool, double)>([](bool b, double) { return b; }));
  made.bind("Echo", "Nothing", std::function<void()>([] {}));
  made.bind("Echo", "Refuse", std::function<Status(std::string)>([](const std::string& s) -> Status {
                if (s.empty()) return fail("empty text");
                return ok();
              }));
  made.bind("Echo", "ImageSettings",
              std::function<ImageGeneratorSettings(ImageGeneratorSettings)>([](ImageGeneratorSettings s) { return s; }));
  made.bind("Echo", "Window", std::function<WindowSettings(WindowSettings)>([](WindowSettings s) { return s; }));
  made.bind("Echo", "Prompts",
              std::function<PromptFactorySettings(PromptFactorySettings)>([](PromptFactorySettings s) { return s; }));
  made.bind("Echo", "Provider", std::function<Result<LLMProviderConfig>(std::string, LLMProviderConfig)>(
                                    [](const std::string&, LLMProviderConfig c) -> Result<LLMProviderConfig> { return c; }));
  made.bind("Echo", "Tasks", std::function<std::size_t(std::vector<ImageGenerationTask>)>(
                                   [](const std::vector<ImageGenerationTask>& t) { return t.size(); }));
}

BridgeRegistry& registry() {
  static BridgeRegistry r;
  static const bool bound = (bindEchoes(r), true);
  (void)bound;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::asText(data, size));
  const std::string answer = UIServer::bridgeAnswer(registry(), body);
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  fuzz::require(parsed.is_object() && parsed.size() == 1, "the answer is not an object of one member");
  fuzz::require(parsed.contains("result") || (parsed.contains("error") && parsed["error"].is_string()),
                "the answer holds neither a result nor an error text");

  // A text handed to Echo.Text comes back unchanged.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (parsed.contains("result") && request.is_object() && request.value("method", nlohmann::json()) == "Text" &&
      request.value("service", nlohmann::json()) == "Echo")
    fuzz::require(parsed["result"] == request["args"][0], "a text changed on its way through a call");
  return 0;
}
