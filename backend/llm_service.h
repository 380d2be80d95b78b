#pragma once
// The prompt factory: every non-empty line of a story becomes one task that sends the user's base
// prompt, with the line in place of "{TEXT}", to the selected chat-completion provider; the trimmed
// answer is the task's generated prompt. Jobs run on this service's own engine, at most
// GetLLMConcurrentReqs requests at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/batch_runner.h"
#include "backend/config_provider.h"
#include "backend/event_service.h"
#include "backend/job_launcher.h"
#include "backend/job_manager.h"
#include "backend/llm_provider_clients/llm_client.h"
#include "backend/task_item.h"
#include "platform/event_sink.h"

namespace pictavo {

// A provider as the prompt factory offers it: display name and the models to choose from.
struct ProviderInfo {
  std::string Name;
  std::vector<std::string> Models;
};
template <class Json>
void to_json(Json& j, const ProviderInfo& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["models"] = v.Models;
}

// Public API bases of the providers. PICTAVO_OPENAI_URL, PICTAVO_GEMINI_URL and
// PICTAVO_OPENROUTER_URL replace them (tests, self-hosted gateways).
inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kGeminiBaseURL = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr const char* kOpenRouterBaseURL = "https://openrouter.ai/api/v1";

// Every prompt asks for at most this many tokens at this temperature, and its task gets this long.
inline constexpr int kPromptMaxTokens = 600;
inline constexpr double kPromptTemperature = 0.7;
inline constexpr std::chrono::milliseconds kPromptTimeLimit = std::chrono::seconds(120);

class LLMService final : public JobLauncher {
 public:
  // `jobs` and `events` belong to this service alone, so a prompt job runs beside image and video
  // jobs. `events` may be null: the service then sends nothing of its own. `taskTimeLimit` bounds
  // each task's request; tests shorten it.
  LLMService(ConfigProvider& config, EventSink* app, JobManager& jobs, EventService* events,
             std::chrono::milliseconds taskTimeLimit = kPromptTimeLimit);
  LLMService(const LLMService&) = delete;
  LLMService& operator=(const LLMService&) = delete;

  // Bound operations.
  std::map<std::string, ProviderInfo> GetAvailableProviders() const;
  std::string GetCurrentProvider();
  Status UpdateSelectedProvider(const std::string& provider);
  LLMProviderConfig GetProviderConfig(const std::string& provider);
  Status UpdateProviderConfig(const std::string& provider, const LLMProviderConfig& config);
  std::string GetProxyURL();
  Status UpdateProxyURL(const std::string& proxyURL);
  std::string GetBasePrompt();
  Status UpdateBasePrompt(const std::string& prompt);
  std::int64_t GetConcurrentReqs();
  Status UpdateConcurrentReqs(std::int64_t reqs);
  Status ProcessPromptGenerationTasks(std::vector<PromptGenerationData> tasks);
  Status CancelGeneration();
  Status ProcessTextInput(const std::string& text);
  Status StartPromptGeneration(std::vector<std::string> lines);
  bool HasProviderKey(const std::string& provider);
  bool HasCurrentProviderKey();
  // The current job with one page of its task records, copied under the engine's lock (see
  // JobManager::ReadCurrentJob): the page reads it while workers report. Null before the first job.
  Result<std::optional<JobPage>> GetCurrentJob(std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::optional<std::string> status = std::nullopt);
  bool IsProcessing();

  // JobLauncher
  bool busy() override { return IsProcessing(); }
  Result<std::string> launchRecorded(const RecordedRun& run) override;

  // Builds the client of `provider` from its settings and stores it in the registry, replacing
  // any earlier one.
  Status initializeClient(const std::string& provider);
  // Blocks until every job started so far has finished (tests use it).
  void waitForJobs() { coordinators_.waitAll(); }

 private:
  // Refusals shared by both ways of starting, then the job itself; `empty` is the refusal text
  // for an empty list.
  Result<std::string> startJob(TaskItems items, const char* empty,
                               const std::optional<JobResumption>& resumption = std::nullopt);
  void executePromptGenerationJob(std::shared_ptr<Job> job, std::stop_token cancel);
  void generateSinglePromptTask(const std::string& jobID, const Task& task, std::stop_token cancel);
  Result<std::string> generateSinglePrompt(const CallContext& ctx, const std::string& inputText,
                                           const std::string& provider, const std::string& model);
  std::shared_ptr<LLMClient> findClient(const std::string& provider);
  void forgetClient(const std::string& provider);

  ConfigProvider& config_;
  EventSink* app_;
  JobManager& jobs_;
  EventService* events_;
  std::chrono::milliseconds taskTimeLimit_;

  // The registry: one client per provider, built when a job starts and dropped when a setting it
  // was built from changes. Tasks hold their own reference while they use one.
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<LLMClient>> clients_;

  JobThreads coordinators_;  // last: joined before anything a job uses goes away
};

std::unique_ptr<LLMService> NewLLMService(ConfigProvider& config, EventSink* app, JobManager& jobs,
                                          EventService* events);

// The base address of a provider's API (overrides applied, no trailing "/"), or nothing for a
// provider without a client.
std::optional<std::string> providerBaseURL(const std::string& provider);

// The proxy address every request of a client goes through; logged without user name and password.
Result<std::string> createProxyTransport(const std::string& proxyURL);

}  // namespace pictavo
