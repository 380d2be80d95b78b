// The chat-completion providers: the OpenAI-compatible "chat/completions" (OpenAI, and OpenRouter
// under a prefix of its own so the two base addresses can differ) and Gemini's "generateContent".
// Each answers with an image prompt made from the story in the prompt; fault markers in the prompt
// choose the providers' failure answers.
#include <httplib.h>

#include <chrono>
#include <string_view>

#include "platform/random.h"
#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

// The application's default base prompt ends with the story after this label.
constexpr std::string_view kStoryLabel = "Story paragraph:";
// Whitespace only, so the content is non-empty yet blank once trimmed.
constexpr const char* kBlankAnswer = "  \n\t  \n";
// The extra text added when the twoParts marker is set: a second choice for chat completions, a
// third part for Gemini.
constexpr const char* kSecondText = "Context: a stand-in scene";

// With exceptions off, a malformed body becomes a discarded value rather than throwing; userText
// and contentText turn that into a 400.
nlohmann::json parseBody(const httplib::Request& req) {
  return nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json bodyRecord(const httplib::Request& req, const nlohmann::json& body) {
  // A body that did not parse is recorded as its raw text.
  return body.is_discarded() ? nlohmann::json(req.body) : body;
}

// The story a prompt asks about: the text after the last story label when there is one, else the
// whole prompt; markers removed, blanks collapsed.
std::string storyOf(const std::string& prompt) {
  std::string_view story = prompt;
  // rfind picks the last label: for "x Story paragraph: a Story paragraph: b" only " b" is kept
  // before the markers are stripped.
  if (auto at = story.rfind(kStoryLabel); at != std::string_view::npos) story.remove_prefix(at + kStoryLabel.size());
  return stripFaultMarkers(story);
}

// A prompt ending in "Story paragraph: a fox runs" is answered with "Prompt: " followed by what
// stripFaultMarkers makes of " a fox runs".
std::string answerFor(const std::string& prompt) { return "Prompt: " + storyOf(prompt); }

// A rough count, so usage figures move with the text.
long long tokensOf(const std::string& text) { return static_cast<long long>(text.size() / 4 + 1); }

// ---- OpenAI-compatible ------------------------------------------------------------------------

nlohmann::json openAIError(const std::string& message, const std::string& type, const nlohmann::json& code) {
  nlohmann::json error = {{"message", message}, {"type", type}};
  // A null code leaves "code" out of the error object entirely.
  if (!code.is_null()) error["code"] = code;
  return {{"error", error}};
}

bool checkBearer(const StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  // Only the exact value "Bearer " plus the key passes; a missing header, another scheme or
  // another key gets 401.
  if (req.get_header_value("Authorization") == "Bearer " + standin.apiKey) return true;
  answerJson(res, 401, openAIError("Incorrect API key provided", "invalid_request_error", "invalid_api_key"));
  return false;
}

// The text of the last user message, or why the body is refused.
Result<std::string> userText(const nlohmann::json& body) {
  // The checks run in this order, so a body missing both model and messages is refused for the
  // model.
  if (body.is_discarded() || !body.is_object()) return fail("invalid JSON body");
  if (!body.contains("model") || !body["model"].is_string()) return fail("model is required");
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return fail("messages must be a non-empty list");
  // Messages are walked from the end until a user message; each one passed on the way, the user
  // message included, must have string content, while earlier messages are never checked.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object() || !it->contains("content") || !(*it)["content"].is_string()) {
      return fail("each message needs a text content");
    }
    if (it->value("role", std::string()) == "user") return (*it)["content"].get<std::string>();
  }
  return fail("no user message");
}

void handleChatCompletion(StandIn& standin, const httplib::Request& req, httplib::Response& res,
                          const nlohmann::json& body) {
  auto text = userText(body);
  // The 400 carries a null code, so its error has no "code" member.
  if (!text) return answerJson(res, 400, openAIError(text.error().text(), "invalid_request_error", nullptr));
  const FaultMarkers markers = parseFaultMarkers(*text);
  // A false result ends the handler with whatever applyAnswerFaults has put in `res`.
  if (!applyAnswerFaults(standin, markers, req, res)) return;
  if (markers.htmlStatus) {
    // The marker's status comes with an HTML page instead of JSON.
    res.status = *markers.htmlStatus;
    return res.set_content("<html><head><title>Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>",
                           "text/html");
  }
  if (markers.rateLimit) {
    // Number gives "code": 429, String gives "rate_limit_exceeded", and the remaining form gives
    // null, which openAIError leaves out.
    const nlohmann::json code = *markers.rateLimit == ErrorCodeForm::Number   ? nlohmann::json(429)
                                : *markers.rateLimit == ErrorCodeForm::String ? nlohmann::json("rate_limit_exceeded")
                                                                               : nlohmann::json(nullptr);
    return answerJson(res, 429, openAIError("Rate limit", "requests", code));
  }

  auto choice = [](int index, const std::string& content) {
    return nlohmann::json{{"index", index},
                          {"message", {{"role", "assistant"}, {"content", content}}},
                          {"finish_reason", "stop"}};
  };
  nlohmann::json choices = nlohmann::json::array();
  // emptyContent takes precedence over blankAnswer, and either one over the normal answer.
  std::string content = markers.emptyContent ? "" : markers.blankAnswer ? kBlankAnswer : answerFor(*text);
  // noCandidates still answers 200, with an empty "choices" array.
  if (!markers.noCandidates) {
    choices.push_back(choice(0, content));
    if (markers.twoParts) choices.push_back(choice(1, kSecondText));
  }
  // tokensOf is size/4 + 1: a 40-byte prompt counts 11 and an empty answer 1, so the total is
  // never below 2.
  const long long asked = tokensOf(*text), given = tokensOf(content);
  answerJson(res, 200,
             {{"id", "chatcmpl-" + randomHex(12)},
              {"object", "chat.completion"},
              {"created", std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count()},
              {"model", body["model"]},
              {"choices", choices},
              {"usage", {{"prompt_tokens", asked}, {"completion_tokens", given}, {"total_tokens", asked + given}}}});
}

// ---- Gemini -----------------------------------------------------------------------------------

nlohmann::json googleError(int code, const std::string& message, const std::string& status) {
  return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

// The key goes in the x-goog-api-key header, or in the "key" query member.
bool checkGoogleKey(const StandIn& standin, const httplib::Request& req, httplib::Response& res) {
  // A present header is used even when the query also carries a key, and even when the header is
  // empty.
  const std::string key = req.has_header("x-goog-api-key") ? req.get_header_value("x-goog-api-key")
                                                             : req.get_param_value("key");
  if (key == standin.apiKey) return true;
  // A missing or empty key is answered 403 PERMISSION_DENIED, a wrong one 400 INVALID_ARGUMENT.
  if (key.empty()) {
    answerJson(res, 403, googleError(403, "Method doesn't allow unregistered callers. Please use an API key.",
                                     "PERMISSION_DENIED"));
  } else {
    answerJson(res, 400, googleError(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"));
  }
  return false;
}

// The texts of the last content's parts, or why the body is refused.
Result<std::string> contentText(const nlohmann::json& body) {
  if (body.is_discarded() || !body.is_object()) return fail("Invalid JSON payload received.");
  const auto contents = body.find("contents");
  if (contents == body.end() || !contents->is_array() || contents->empty()) return fail("contents is not specified");
  // Only the last entry of "contents" is read.
  const nlohmann::json& last = contents->back();
  if (!last.is_object() || !last.contains("parts") || !last["parts"].is_array()) return fail("contents.parts must be a list");
  std::string text;
  for (const auto& part : last["parts"]) {
    // Parts without a string "text" are skipped; a list with no text parts gives an empty string,
    // which is still accepted.
    if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  }
  return text;
}

nlohmann::json safetyRatings() {
  nlohmann::json ratings = nlohmann::json::array();
  for (const char* category : {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                               "HARM_CATEGORY_DANGEROUS_CONTENT"}) {
    ratings.push_back({{"category", category}, {"probability", "NEGLIGIBLE"}});
  }
  return ratings;
}

void handleGenerateContent(StandIn& standin, const httplib::Request& req, httplib::Response& res,
                           const nlohmann::json& body, const std::string& model) {
  auto text = contentText(body);
  if (!text) return answerJson(res, 400, googleError(400, text.error().text(), "INVALID_ARGUMENT"));
  const FaultMarkers markers = parseFaultMarkers(*text);
  // As with chat completions, a false result ends the handler with the answer applyAnswerFaults
  // left in `res`.
  if (!applyAnswerFaults(standin, markers, req, res)) return;
  if (markers.htmlStatus) {
    res.status = *markers.htmlStatus;
    return res.set_content("<html><body><h1>Bad Gateway</h1></body></html>", "text/html");
  }
  if (markers.rateLimit) {
    // The ErrorCodeForm of the rate-limit marker plays no part here: the code is always 429.
    return answerJson(res, 429, googleError(429, "Rate limit", "RESOURCE_EXHAUSTED"));
  }

  const long long asked = tokensOf(*text);
  // Unlike the chat route, which answers an empty "choices" array, this answer has no "candidates"
  // member at all.
  if (markers.noCandidates) {
    // What a prompt blocked by the safety settings gets: feedback, and no "candidates" at all.
    return answerJson(res, 200,
                      {{"promptFeedback", {{"blockReason", "SAFETY"}, {"safetyRatings", safetyRatings()}}},
                       {"usageMetadata", {{"promptTokenCount", asked}, {"totalTokenCount", asked}}},
                       {"modelVersion", model}});
  }
  nlohmann::json parts = nlohmann::json::array();
  // Same precedence as for chat completions: emptyContent, then blankAnswer, then the story
  // answer.
  const std::string answer = markers.emptyContent ? "" : markers.blankAnswer ? kBlankAnswer : answerFor(*text);
  parts.push_back({{"text", answer}});
  // With twoParts the answer has three parts: the answer, an empty text and kSecondText.
  if (markers.twoParts) {
    parts.push_back({{"text", ""}});  // empty parts are skipped by the client
    parts.push_back({{"text", kSecondText}});
  }
  // Only the first part is counted; the second text adds nothing to the usage figures.
  const long long given = tokensOf(answer);
  answerJson(res, 200,
             {{"candidates",
               {{{"content", {{"parts", parts}, {"role", "model"}}},
                 {"finishReason", "STOP"},
                 {"index", 0},
                 {"safetyRatings", safetyRatings()}}}},
              {"usageMetadata",
               {{"promptTokenCount", asked}, {"candidatesTokenCount", given}, {"totalTokenCount", asked + given}}},
              {"modelVersion", model}});
}

void addChatCompletion(httplib::Server& server, StandIn& standin, const std::string& pattern,
                       const std::string& endpoint, const std::string& route) {
  // endpoint and route are copied into the handler and standin is captured by reference, so
  // standin must outlive the server.
  server.Post(pattern, [&standin, endpoint, route](const httplib::Request& req, httplib::Response& res) {
    // The body is parsed once and shared by the recording and the handler.
    const nlohmann::json body = parseBody(req);
    serveEndpoint(
        standin, endpoint, route, req, res, bodyRecord(req, body),
        [&standin](const httplib::Request& r, httplib::Response& out) { return checkBearer(standin, r, out); },
        [&] { handleChatCompletion(standin, req, res, body); });
  });
}

}  // namespace

void addChatRoutes(httplib::Server& server, StandIn& standin) {
  // Also under the public APIs' own paths, so a base address may keep "/v1" or "/api/v1".
  addChatCompletion(server, standin, R"(/(?:v1/)?chat/completions)", "openai", "POST /chat/completions");
  // Matches "/openrouter/chat/completions" and "/api/v1/chat/completions", kept under an endpoint
  // of their own so scripts and counts for the two providers stay apart.
  addChatCompletion(server, standin, R"(/(?:openrouter|api/v1)/chat/completions)", "openrouter",
                    "POST /openrouter/chat/completions");

  // The model is one path segment without a slash and "v1beta/" is optional:
  // "/v1beta/models/m1:generateContent" and "/models/m1:generateContent" both give "m1".
  server.Post(R"(/(?:v1beta/)?models/([^/]+):generateContent)",
              [&standin](const httplib::Request& req, httplib::Response& res) {
                // The model is echoed back as "modelVersion" in every successful answer.
                const std::string model = req.matches[1];
                const nlohmann::json body = parseBody(req);
                serveEndpoint(
                    standin, "gemini", "POST /models/{model}:generateContent", req, res, bodyRecord(req, body),
                    [&standin](const httplib::Request& r, httplib::Response& out) { return checkGoogleKey(standin, r, out); },
                    [&] { handleGenerateContent(standin, req, res, body, model); });
              });
}

}  // namespace pictavo::standin
