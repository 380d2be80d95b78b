// The generation service: image generate/transform and asynchronous video operations.
#include <httplib.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/log.h"
#include "platform/random.h"
#include "tools/standin/media_references.h"
#include "tools/standin/standin.h"

namespace pictavo::standin {
namespace {

// Landscape and portrait names give these sizes; any other aspect_ratio string gives the square.
constexpr Size kLandscape{1408, 768};
constexpr Size kPortrait{768, 1408};
constexpr Size kSquare{1024, 1024};
// A transform answers at its input's size, but never larger than this on its long side.
constexpr int kMaxTransformSide = 2048;
// The number of status requests answered before the outcome when the prompt has no [polls:N].
constexpr int kDefaultPolls = 2;

constexpr std::array<std::string_view, 3> kVideoOperations = {
    "generate_video_from_prompt", "generate_video_from_ingredients", "generate_video_start_end"};

nlohmann::json parseBody(const httplib::Request& req) {
  return nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
}

// What the stats show as the last body: the JSON itself, or the raw text when it is not JSON.
nlohmann::json bodyRecord(const httplib::Request& req, const nlohmann::json& body) {
  // With exceptions off, a failed parse yields a discarded value, so the raw text is recorded
  // instead.
  return body.is_discarded() ? nlohmann::json(req.body) : body;
}

std::string promptOf(const nlohmann::json& parameters) {
  auto it = parameters.find("prompt");
  // A missing or non-string prompt gives an empty string, which holds no markers and draws no
  // text.
  return it != parameters.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the three keys every start request carries; the text is the 400 answer.
Status checkEnvelope(const nlohmann::json& body) {
  // The checks run in order and the first failure names the 400 text; {"provider":""} fails on
  // provider before operation is looked at.
  if (body.is_discarded() || !body.is_object()) return fail("invalid JSON body");
  if (!body.contains("provider") || !body["provider"].is_string() || body["provider"].get<std::string>().empty()) {
    return fail("provider is required");
  }
  if (!body.contains("operation") || !body["operation"].is_string()) return fail("operation is required");
  if (!body.contains("parameters") || !body["parameters"].is_object()) return fail("parameters must be an object");
  return ok();
}

Size sizeFromAspectRatio(const nlohmann::json& parameters, Size fallback) {
  auto it = parameters.find("aspect_ratio");
  if (it == parameters.end() || !it->is_string()) return fallback;
  const std::string ratio = it->get<std::string>();
  // Only an absent or non-string aspect_ratio keeps the fallback; any other string, such as "4:3",
  // gives the square.
  if (ratio == "IMAGE_ASPECT_RATIO_LANDSCAPE" || ratio == "16:9") return kLandscape;
  if (ratio == "IMAGE_ASPECT_RATIO_PORTRAIT" || ratio == "9:16") return kPortrait;
  return kSquare;
}

Size transformSize(const nlohmann::json& parameters, const StorageStore& storage) {
  auto bytes = firstMediaBytes(parameters, storage);
  // No readable reference, or bytes that are not an image, fall back to the square.
  if (!bytes) return kSquare;
  auto size = imageDimensions(*bytes);
  if (!size || size->width < 1 || size->height < 1) return kSquare;
  // Trace: 4000x3000 has a long side of 4000, so it becomes 4000*2048/4000 = 2048 by
  // 3000*2048/4000 = 1536. Integer division truncates and max(1, ...) stops a thin side reaching
  // 0: 10000x3 gives 2048x1.
  const int longSide = std::max(size->width, size->height);
  if (longSide > kMaxTransformSide) {
    size->width = std::max(1, size->width * kMaxTransformSide / longSide);
    size->height = std::max(1, size->height * kMaxTransformSide / longSide);
  }
  return *size;
}

void handleImages(StandIn& standin, const httplib::Request& req, httplib::Response& res, const nlohmann::json& body) {
  if (auto valid = checkEnvelope(body); !valid) return answerText(res, 400, valid.error().text());
  const std::string provider = body["provider"];
  const std::string operation = body["operation"];
  if (operation != "generate" && operation != "transform") {
    return answerText(res, 400, "unsupported operation: " + operation);
  }
  const nlohmann::json& parameters = body["parameters"];
  const std::string prompt = promptOf(parameters);
  const FaultMarkers markers = parseFaultMarkers(prompt);
  // Marker faults come before the input_image and reference checks, so a [status:503] prompt gets
  // its status even with bad references. A false result ends the handler with res as
  // applyAnswerFaults left it.
  if (!applyAnswerFaults(standin, markers, req, res)) return;

  nlohmann::json answer = {{"provider", provider}, {"operation", operation}};
  // [success:false] is likewise answered before any input is checked or any image is rendered.
  if (markers.successFalse) {
    answer["success"] = false;
    answer["error"] = "model refused";
    return answerJson(res, 200, answer);
  }

  const bool transform = operation == "transform";
  if (transform) {
    auto input = parameters.find("input_image");
    if (input == parameters.end() || !input->is_string() || input->get<std::string>().empty()) {
      return answerText(res, 400, "input_image is required");
    }
  }
  if (auto refs = checkMediaReferences(parameters, standin.storage); !refs) {
    return answerText(res, 400, refs.error().text());
  }

  answer["success"] = true;
  answer["task_id"] = newUUID();
  // [no-result] answers success with a task_id but no result, and nothing is rendered.
  if (markers.noResult) return answerJson(res, 200, answer);

  ImageRequest image;
  // Precedence: a [size:] marker first, then aspect_ratio, then for a transform the input's size,
  // and otherwise the square.
  image.size = markers.size ? *markers.size
                            : sizeFromAspectRatio(parameters, transform ? transformSize(parameters, standin.storage) : kSquare);
  image.format = markers.format.value_or(ImageFormat::Png);
  image.text = stripFaultMarkers(prompt);
  // The seed is dumped as JSON text, so 7 and "7" give different variations. The variation enters
  // both the image cache key and the gradient's hash.
  if (auto seed = parameters.find("seed"); seed != parameters.end()) image.variation = seed->dump();
  auto uri = standin.images.dataUri(image);
  if (!uri) return answerText(res, 500, uri.error().text());
  // shapeResult receives its own copy of the string, so the URI kept in the image cache stays
  // unbent.
  answer["result"] = shapeResult(markers, **uri);
  answerJson(res, 200, answer);
}

void handleVideoStart(StandIn& standin, const httplib::Request& req, httplib::Response& res,
                      const nlohmann::json& body) {
  if (auto valid = checkEnvelope(body); !valid) return answerText(res, 400, valid.error().text());
  const std::string provider = body["provider"];
  const std::string operation = body["operation"];
  // Only the three names in kVideoOperations are accepted.
  if (std::ranges::find(kVideoOperations, operation) == kVideoOperations.end()) {
    return answerText(res, 400, "unsupported operation: " + operation);
  }
  const nlohmann::json& parameters = body["parameters"];
  const FaultMarkers markers = parseFaultMarkers(promptOf(parameters));
  if (!applyAnswerFaults(standin, markers, req, res)) return;

  nlohmann::json answer = {{"provider", provider}, {"operation", operation}};
  if (markers.successFalse) {
    answer["success"] = false;
    answer["error"] = "model refused";
    return answerJson(res, 200, answer);
  }
  if (auto refs = checkMediaReferences(parameters, standin.storage); !refs) {
    return answerText(res, 400, refs.error().text());
  }

  answer["success"] = true;
  answer["status"] = "pending";
  // With [empty-op-id] no operation is started, so nothing is registered that a later poll could
  // find.
  if (markers.emptyOperationId) {
    answer["operation_id"] = "";
  } else {
    // The plan carries the whole marker record, with the number of polls defaulting to 2.
    answer["operation_id"] = standin.videos.start(VideoPlan{markers.polls.value_or(kDefaultPolls), markers});
  }
  answerJson(res, 200, answer);
}

// "standin: image prompt: <the first 80 bytes, cut at a character boundary, on one line>".
void logPrompt(const nlohmann::json& body) {
  if (!body.is_object()) return;
  auto parameters = body.find("parameters");
  if (parameters == body.end() || !parameters->is_object()) return;
  std::string prompt = promptOf(*parameters);
  constexpr std::size_t kShown = 80;
  // If byte 80 is a UTF-8 continuation byte (10xxxxxx), the cut steps back to its lead byte, so at
  // most 80 bytes are kept and they end on a whole character.
  if (prompt.size() > kShown) {
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80) --cut;
    prompt.resize(cut);
  }
  std::ranges::replace_if(prompt, [](char c) { return c == '\n' || c == '\r'; }, ' ');  // one line per request
  logPrintf("standin: image prompt: %s", prompt);
}

}  // namespace

void addGenerationRoutes(httplib::Server& server, StandIn& standin) {
  server.Post("/api/v2/images", [&standin](const httplib::Request& req, httplib::Response& res) {
    // Parsed once and shared by the log line, the stats record and the handler.
    const nlohmann::json body = parseBody(req);
    // Logged on arrival, before any delay or fault: a soak that kills the client mid-request can
    // still tell from the log which task was paid for, and when.
    logPrompt(body);
    serveEndpoint(standin, "images", "POST /api/v2/images", req, res, bodyRecord(req, body),
                  [&] { handleImages(standin, req, res, body); });
  });

  server.Post("/api/v2/videos", [&standin](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = parseBody(req);
    serveEndpoint(standin, "videos", "POST /api/v2/videos", req, res, bodyRecord(req, body),
                  [&] { handleVideoStart(standin, req, res, body); });
  });

  server.Get(R"(/api/v2/videos/status/([^/]+))", [&standin](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    // The stats record for a poll is the operation id, and the label uses the request's own method
    // rather than a fixed GET.
    serveEndpoint(standin, "status", req.method + " /api/v2/videos/status", req, res, id, [&] {
      auto status = standin.videos.poll(id);
      // An id that poll does not know answers 404; the route pattern needs at least one character,
      // so an empty id never reaches this point.
      if (!status) return answerText(res, 404, "operation not found or expired");
      answerJson(res, 200, *status);
    });
  });
}

}  // namespace pictavo::standin
