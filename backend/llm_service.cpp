/*
 * Turns story text into prompt-generation jobs and runs each task against the selected provider's
 * chat client. ProcessTextInput splits text into trimmed non-empty lines, and
 * StartPromptGeneration and ProcessPromptGenerationTasks wrap lines or records as task items.
 * startJob then checks the shared refusals, rebuilds the provider's client and hands the items to
 * the job engine before starting a coordinator thread. Each task reads the selected provider and
 * model when it starts, fills the base prompt, calls the registry's client under a deadline and
 * stores the trimmed answer as the task's data. Changing the selected provider, a provider's
 * settings or the proxy removes clients from the registry, which a shared mutex guards.
 */
#include "backend/llm_service.h"

#include <cstdlib>
#include <string_view>

#include "backend/llm_provider_clients/gemini_client.h"
#include "backend/llm_provider_clients/openai_client.h"
#include "platform/log.h"

namespace pictavo {
namespace {

// Every occurrence is replaced by the line; startJob refuses to start when the base prompt has
// none.
constexpr std::string_view kPlaceholder = "{TEXT}";
// The HTTP client's own limit on one exchange, beside the task's time limit.
constexpr std::chrono::seconds kHttpTimeout{120};

// Unicode white space beyond ASCII, in UTF-8: NEL, no-break space, Ogham space mark, the
// en quad to hair space run, line and paragraph separators, narrow no-break, medium
// mathematical and ideographic spaces.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Covers space plus the run tab, line feed, vertical tab, form feed and carriage return, so a CR
// LF line loses its trailing CR when trimmed.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white-space character that `s` starts (or, with `atEnd`, ends) with; 0 when none.
std::size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  // ASCII is tested first and always counts one byte; only then are the multi-byte sequences
  // compared.
  if (isAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  for (std::string_view wide : kWideSpaces) {
    // Returning the whole sequence length keeps the trim from cutting a UTF-8 character in half.
    if (atEnd ? s.ends_with(wide) : s.starts_with(wide)) return wide.size();
  }
  return 0;
}

// Removes white space at both ends; story lines and answers may carry Unicode spaces too.
std::string trimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return std::string(s);
}

// Splits on LF only, trims each piece and keeps the non-empty ones in order: "a", CR LF, LF, "  b
// " gives ["a", "b"]; empty or all-space text gives an empty vector.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The test is <= so a last line without a final newline is still read; a trailing newline yields
  // one extra empty piece, which the trim drops.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string line = trimSpace(std::string_view(text).substr(start, end - start)); !line.empty())
      lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The text goes in unchanged: the base prompt is the user's and the line is the user's.
std::string fillPlaceholder(const std::string& basePrompt, const std::string& text) {
  std::string out;
  std::size_t from = 0;
  // The search resumes in the base prompt after each placeholder, so a "{TEXT}" inside the
  // inserted line is never expanded: "Draw {TEXT}; {TEXT}" with "a cat" gives "Draw a cat; a cat".
  for (std::size_t at; (at = basePrompt.find(kPlaceholder, from)) != std::string::npos; from = at + kPlaceholder.size()) {
    out.append(basePrompt, from, at - from);
    out += text;
  }
  // Copies what follows the last placeholder, or the whole prompt when it has none.
  out.append(basePrompt, from);
  return out;
}

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An unset or empty variable falls back to the built-in address.
  std::string url = (value != nullptr && *value != '\0') ? value : fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Only these three names have an address; initializeClient treats the empty result as an
// unsupported provider.
std::optional<std::string> providerBaseURL(const std::string& provider) {
  if (provider == "gemini") return envOr("PICTAVO_GEMINI_URL", kGeminiBaseURL);
  if (provider == "openai") return envOr("PICTAVO_OPENAI_URL", kOpenAIBaseURL);
  if (provider == "openrouter") return envOr("PICTAVO_OPENROUTER_URL", kOpenRouterBaseURL);
  return std::nullopt;
}

Result<std::string> createProxyTransport(const std::string& proxyURL) {
  auto proxy = parseProxyURL(proxyURL);
  // The address may carry a user name and password; only the redacted form reaches the log.
  logPrintf("Using proxy: %s", proxy ? proxy->redacted : std::string("(an address that does not parse)"));
  // The log line is written before this check, so a rejected address is logged too, under a
  // neutral placeholder.
  if (!proxy) return errorf("invalid proxy URL: %v", proxy.error());
  return proxy->url;
}

LLMService::LLMService(ConfigProvider& config, EventSink* app, JobManager& jobs, EventService* events,
                       std::chrono::milliseconds taskTimeLimit)
    : config_(config), app_(app), jobs_(jobs), events_(events), taskTimeLimit_(taskTimeLimit) {}

std::unique_ptr<LLMService> NewLLMService(ConfigProvider& config, EventSink* app, JobManager& jobs,
                                          EventService* events) {
  return std::make_unique<LLMService>(config, app, jobs, events);
}

// ---- settings -------------------------------------------------------------------------------

std::map<std::string, ProviderInfo> LLMService::GetAvailableProviders() const {
  // A fixed catalogue; the map orders it by key (gemini, openai, openrouter) whatever the order
  // written here.
  return {
      {"gemini", {"Gemini", {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-1.5-pro", "gemini-1.5-flash", "gemini-1.0-pro"}}},
      {"openai", {"OpenAI", {"gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo"}}},
      {"openrouter",
       {"OpenRouter",
        {"meta-llama/llama-3.1-8b-instruct:free", "meta-llama/llama-3.1-70b-instruct:nitro", "anthropic/claude-3.5-sonnet",
         "openai/gpt-4o-mini", "openai/gpt-4o", "google/gemini-pro-1.5", "mistralai/mistral-7b-instruct:free",
         "huggingfaceh4/zephyr-7b-beta:free"}}},
  };
}

std::string LLMService::GetCurrentProvider() { return config_.GetSelectedLLMProvider(); }

Status LLMService::UpdateSelectedProvider(const std::string& provider) {
  // A failed save returns before the registry is touched.
  PICTAVO_TRY(config_.UpdateSelectedLLMProvider(provider));
  // Drops the newly selected provider's client; the next job start builds it again from current
  // settings.
  forgetClient(provider);
  return ok();
}

LLMProviderConfig LLMService::GetProviderConfig(const std::string& provider) {
  return config_.GetLLMProviderConfig(provider);
}

Status LLMService::UpdateProviderConfig(const std::string& provider, const LLMProviderConfig& config) {
  PICTAVO_TRY(config_.UpdateLLMProviderConfig(provider, config));
  // The stored client still holds the old key and address, so it is dropped.
  forgetClient(provider);
  return ok();
}

std::string LLMService::GetProxyURL() { return config_.GetLLMProxyURL(); }

Status LLMService::UpdateProxyURL(const std::string& proxyURL) {
  PICTAVO_TRY(config_.UpdateLLMProxyURL(proxyURL));
  std::unique_lock lock(mutex_);
  // Every client was built with the proxy address, so all are dropped rather than one.
  clients_.clear();
  return ok();
}

std::string LLMService::GetBasePrompt() { return config_.GetLLMBasePrompt(); }

Status LLMService::UpdateBasePrompt(const std::string& prompt) { return config_.UpdateLLMBasePrompt(prompt); }

std::int64_t LLMService::GetConcurrentReqs() { return config_.GetLLMConcurrentReqs(); }

Status LLMService::UpdateConcurrentReqs(std::int64_t reqs) { return config_.UpdateLLMConcurrentReqs(reqs); }

bool LLMService::HasProviderKey(const std::string& provider) { return config_.HasLLMProviderKey(provider); }

bool LLMService::HasCurrentProviderKey() { return config_.HasLLMProviderKey(config_.GetSelectedLLMProvider()); }

Result<std::optional<JobPage>> LLMService::GetCurrentJob(std::optional<std::int64_t> offset,
                                                  std::optional<std::int64_t> limit,
                                                  std::optional<std::string> status) {
  return jobs_.ReadCurrentJob(offset, limit, std::move(status));
}

bool LLMService::IsProcessing() { return jobs_.IsJobRunning(); }

Status LLMService::CancelGeneration() { return jobs_.CancelCurrentJob(); }

// ---- clients --------------------------------------------------------------------------------

Status LLMService::initializeClient(const std::string& provider) {
  logPrintf("Initializing client for provider: %s", provider);
  LLMProviderConfig settings = config_.GetLLMProviderConfig(provider);
  // Checked before the proxy and the address, so no client is built without a key.
  if (settings.APIKey.empty()) return errorf("API key not configured for provider: %s", provider);

  LLMHttpClient http;
  // Each HTTP exchange gets 120 seconds on its own, independent of the task deadline passed with
  // the call.
  http.timeout = kHttpTimeout;
  // An empty proxy setting means direct connections.
  if (std::string proxyURL = config_.GetLLMProxyURL(); !proxyURL.empty()) {
    auto proxy = createProxyTransport(proxyURL);
    if (!proxy) return errorf("failed to create proxy transport: %v", proxy.error());
    http.proxy = *proxy;
  }

  auto baseURL = providerBaseURL(provider);
  // Any name other than the three known providers ends here, so the else branch below only sees
  // openai or openrouter.
  if (!baseURL) return errorf("unsupported provider: %s", provider);
  std::shared_ptr<LLMClient> client;
  // OpenAI and OpenRouter share one client type, differing only in base address.
  if (provider == "gemini") {
    client = NewGeminiClient(settings.APIKey, *baseURL, http);
  } else {
    client = NewOpenAIClient(settings.APIKey, *baseURL, http);
  }
  {
    // The lock is taken only for the swap; the client is built outside it so lookups by running
    // tasks are not held up.
    std::unique_lock lock(mutex_);
    clients_[provider] = std::move(client);
  }
  logPrintf("Client initialized successfully for provider: %s", provider);
  return ok();
}

std::shared_ptr<LLMClient> LLMService::findClient(const std::string& provider) {
  // Readers share the lock; the returned shared_ptr copy keeps the client alive even if a setter
  // erases it while a request runs.
  std::shared_lock lock(mutex_);
  auto it = clients_.find(provider);
  return it == clients_.end() ? nullptr : it->second;
}

void LLMService::forgetClient(const std::string& provider) {
  std::unique_lock lock(mutex_);
  clients_.erase(provider);
}

// ---- starting a job -------------------------------------------------------------------------

Status LLMService::ProcessTextInput(const std::string& text) {
  logPrintf("ProcessTextInput called with text length: %d", text.size());
  std::vector<std::string> lines = nonEmptyLines(text);
  // Refused here so the text-specific message is reported instead of startJob's generic one.
  if (lines.empty()) return fail("no non-empty lines found in input text");
  logPrintf("Starting prompt generation for %d lines", lines.size());
  return StartPromptGeneration(std::move(lines));
}

Status LLMService::StartPromptGeneration(std::vector<std::string> lines) {
  TaskItems items;
  items.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    items.push_back(std::make_shared<PromptGenerationData>(std::move(lines[i]), "", static_cast<std::int64_t>(i)));
  // The job ID returned by startJob is discarded; callers only learn success or the refusal.
  PICTAVO_TRY(startJob(std::move(items), "no text lines provided"));
  return ok();
}

Status LLMService::ProcessPromptGenerationTasks(std::vector<PromptGenerationData> tasks) {
  logPrintf("ProcessPromptGenerationTasks called with %d tasks", tasks.size());
  PICTAVO_TRY(startJob(toTaskItems(std::move(tasks)), "no prompt generation tasks provided"));
  return ok();
}

Result<std::string> LLMService::launchRecorded(const RecordedRun& run) {
  PICTAVO_TRY_ASSIGN(auto items, decodeRecords<PromptGenerationData>(run.Records));
  return startJob(std::move(items), "no prompt generation tasks provided", run.resumption());
}

Result<std::string> LLMService::startJob(TaskItems items, const char* empty, const std::optional<JobResumption>& resumption) {
  // Refusals come in a fixed order: a running job, an empty list, a base prompt without the
  // placeholder, a missing key, then a failed client build.
  if (jobs_.IsJobRunning()) return fail("prompt generation already in progress");
  if (items.empty()) return fail(empty);
  if (config_.GetLLMBasePrompt().find(kPlaceholder) == std::string::npos)
    return fail("base prompt must contain {TEXT} placeholder for text substitution");
  std::string provider = config_.GetSelectedLLMProvider();
  if (!config_.HasLLMProviderKey(provider)) return errorf("API key not configured for provider: %s", provider);
  // Rebuilt at every start, so the job uses the key, proxy and address saved at this moment.
  PICTAVO_TRY(initializeClient(provider));

  logPrintf("Starting job with %d items", items.size());
  auto job = jobs_.StartJob(job_type::PromptGeneration, std::move(items), resumption ? &*resumption : nullptr);
  if (!job) {
    logPrintf("Failed to start job: %v", job.error());
    return std::unexpected(job.error());
  }
  logPrintf("Job started with ID: %s", (*job)->ID);
  // The job's own token: the engine's current one may already belong to a job started after this
  // one was cancelled.
  std::stop_token cancel = (*job)->Cancellation;
  // The lambda copies the job's shared_ptr and token, so the coordinator holds what it needs after
  // startJob returns.
  coordinators_.start([this, job = *job, cancel] { executePromptGenerationJob(job, cancel); });
  logPrintf("Background job started");
  return (*job)->ID;
}

// ---- running a job --------------------------------------------------------------------------

void LLMService::executePromptGenerationJob(std::shared_ptr<Job> job, std::stop_token cancel) {
  // The concurrency setting is read once, when the job begins running; a later change affects only
  // the next job.
  runJobTasks(*job, config_.GetLLMConcurrentReqs(), cancel, jobs_,
              [&](const Task& task) {
                jobs_.TaskStarted(task);
                generateSinglePromptTask(job->ID, task, cancel);
              });
}

void LLMService::generateSinglePromptTask(const std::string& jobID, const Task& task, std::stop_token cancel) {
  logPrintf("generateSinglePromptTask started for: %s, index: %d", task.ID, task.TaskIndex);
  // Only this worker replaces the task's data, and only at its end; a copy of the pointer keeps
  // the record alive across that replacement.
  auto data = std::dynamic_pointer_cast<const PromptGenerationData>(task.Data);
  // A task whose data is not prompt-generation data is marked failed instead of run.
  if (!data) {
    logPrintf("Invalid prompt generation data for task: %s", task.ID);
    jobs_.UpdateTaskProgress(task, task_status::Failed, "invalid prompt generation data", "");
    return;
  }
  // Copied out so the text outlives the record that SetTaskData replaces below.
  const std::string inputText = data->InputText;
  logPrintf("Processing text: %.50s... for task: %s, index: %d", inputText, task.ID, task.TaskIndex);
  // A cancelled job leaves the task unreported rather than failed.
  if (cancel.stop_requested()) return logPrintf("Context cancelled before generation for task: %s", task.ID);

  // Read now, so a change of settings during a job reaches the tasks that start after it.
  std::string provider = config_.GetSelectedLLMProvider();
  // The model comes from the provider's settings at task time, so it follows the provider read
  // just above.
  std::string model = config_.GetLLMProviderConfig(provider).Model;
  logPrintf("Calling LLM API for task: %s", task.ID);
  // The deadline is measured from this task's own start: with the default 120 seconds, a task that
  // starts late still gets the full time.
  CallContext ctx{cancel, std::chrono::steady_clock::now() + taskTimeLimit_};
  auto generated = generateSinglePrompt(ctx, inputText, provider, model);
  // Cancelling the job also aborts the request in flight; that is the user's doing, not the
  // task's failure, so like every cancelled task it is left unreported.
  if (!generated && cancel.stop_requested())
    return logPrintf("Context cancelled during generation for task: %s", task.ID);
  if (!generated) {
    std::string error = format("failed to generate prompt: %v", generated.error());
    logPrintf("Generation failed for task %s: %s", task.ID, error);
    jobs_.UpdateTaskProgress(task, task_status::Failed, error, "");
    return;
  }
  logPrintf("Prompt generated successfully for task: %s", task.ID);
  // A cancel arriving after a successful answer also discards the result.
  if (cancel.stop_requested()) return logPrintf("Context cancelled before saving for task: %s", task.ID);

  logPrintf("Saving prompt result for task: %s", task.ID);
  // Stored before the report, so the engine's own "prompt_generated" carries the text.
  jobs_.SetTaskData(task, std::make_shared<PromptGenerationData>(inputText, *generated, data->TaskIndex));
  jobs_.UpdateTaskProgress(task, task_status::Completed, "", *generated);
  // The separate event is sent only when an event service was given.
  if (events_ != nullptr) events_->EmitPromptGeneratedEvent(jobID, task.ID, inputText, *generated, task.TaskIndex);
  logPrintf("Prompt saved successfully for task: %s", task.ID);
}

Result<std::string> LLMService::generateSinglePrompt(const CallContext& ctx, const std::string& inputText,
                                                     const std::string& provider, const std::string& model) {
  // The base prompt is read per task, so an edit during a job reaches later tasks.
  std::string prompt = fillPlaceholder(config_.GetLLMBasePrompt(), inputText);
  std::shared_ptr<LLMClient> client = findClient(provider);
  // Reached when a setting change dropped the client after the job started; the task fails, and
  // the next job start rebuilds the client.
  if (!client) return errorf("client not initialized for provider: %s", provider);
  // Always asks for at most 600 tokens at temperature 0.7, whatever the provider.
  auto answer = client->GenerateCompletion(ctx, prompt, model, kPromptMaxTokens, kPromptTemperature);
  if (!answer) return errorf("API request failed: %v", answer.error());
  std::string text = trimSpace(*answer);
  // An answer of only white space, Unicode spaces included, counts as empty and fails the task.
  if (text.empty()) return fail("empty response content");
  return text;
}

}  // namespace pictavo
