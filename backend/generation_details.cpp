#include "backend/generation_details.h"

#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

// libexiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "backend/file_marks.h"
#include "backend/metadata_texts.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "platform/png_chunks.h"
#include "platform/random.h"

// The images libexiv2 opens come in those auto_ptrs too.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace pictavo {

namespace {

// The PNG text keyword of our record, and the XMP namespace of the fields that have no common home.
constexpr const char* kPngKeyword = "pictavo";
constexpr const char* kXmpNamespace = "https://pictavo.app/xmp/1.0/";
constexpr const char* kXmpRecord = "Xmp.pictavo.record";
// MP4 keeps our record in the iTunes long description, a free text that ffprobe shows as "synopsis".
constexpr const char* kMp4RecordTag = "synopsis";

// Image files are handled in memory; a result is a few MiB, so anything far larger is not ours to read.
constexpr std::int64_t kMaxImageFileBytes = 256LL * 1024 * 1024;

enum class Container { PNG, JPEG, WebP, MP4 };

Result<Container> containerOf(const std::string& path) {
  std::string name = baseName(path);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "png") return Container::PNG;
  if (ext == "jpg" || ext == "jpeg") return Container::JPEG;
  if (ext == "webp") return Container::WebP;
  if (ext == "mp4") return Container::MP4;
  return errorf("unsupported file type: %v", name);
}

void startLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    Exiv2::XmpProperties::registerNs(kXmpNamespace, "pictavo");
    av_log_set_level(AV_LOG_QUIET);
  });
}

Result<std::string> readImageFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errorf("stat %v: %v", path, errnoText(errno));
  if (st.st_size > kMaxImageFileBytes) return errorf("read %v: file too large", path);
  return readFile(path);
}

std::string jsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return capDetailsText(it->get<std::string>());
}

std::int64_t jsonInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

std::optional<GenerationDetails> parseRecord(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j.get<GenerationDetails>();
}

// ---- PNG text chunks ----

// A chunk as the PNG format stores it: length, type, data, and the CRC of type and data.
void appendPngChunk(std::string& out, std::string_view type, std::string_view data) {
  std::uint32_t length = static_cast<std::uint32_t>(data.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(length >> shift & 0xff);
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(crc >> shift & 0xff);
}

// The keyword a text chunk's data starts with.
std::string_view textKeyword(std::string_view data) { return data.substr(0, data.find('\0')); }

// With a record, puts it in place of ours; without, removes ours and the prompt texts other tools
// write, so that nothing the details reader finds is left. Chunk by chunk: the image data and
// every other chunk are copied as they are, never inflated or compressed again. A PNG whose
// chunks do not reach IEND (cut short or damaged) is refused; bytes after IEND are left out.
Result<std::string> replacePngRecord(std::string_view bytes, const std::optional<std::string>& record) {
  if (!bytes.starts_with(kPngSignature)) return fail("failed to read png: not a png file");
  auto ours = [&](std::string_view type, std::string_view data) {
    if (!isPngTextChunk(type)) return false;
    std::string_view key = textKeyword(data);
    return key == kPngKeyword || (!record && (key == "parameters" || key == "prompt"));
  };
  std::string out(kPngSignature);
  out.reserve(bytes.size() + (record ? record->size() + 32 : 0));
  std::size_t at = kPngSignature.size();
  for (std::size_t walked = 0;; ++walked) {
    if (walked == kMaxPngChunksWalked) return fail("failed to read png: too many chunks");
    if (bytes.size() - at < 12) return fail("failed to read png: no IEND chunk");
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
    std::string_view type = bytes.substr(at + 4, 4);
    if (length > 0x7fffffffU || length > bytes.size() - at - 12) return fail("failed to read png: a chunk runs past the end");
    if (walked == 0 && type != "IHDR") return fail("failed to read png: IHDR is not the first chunk");
    std::size_t end = at + 12 + length;
    if (!ours(type, bytes.substr(at + 8, length))) out.append(bytes.substr(at, end - at));
    if (walked == 0 && record) {
      // An uncompressed international text: keyword, no compression, no language, no
      // translated keyword, the UTF-8 text.
      std::string data = std::string(kPngKeyword) + std::string("\0\0\0\0\0", 5) + *record;
      appendPngChunk(out, "iTXt", data);
    }
    if (type == "IEND") break;
    at = end;
  }
  return out;
}

// ---- XMP and EXIF (libexiv2) ----

void eraseKey(Exiv2::XmpData& xmp, const char* key) {
  for (auto it = xmp.findKey(Exiv2::XmpKey(key)); it != xmp.end(); it = xmp.findKey(Exiv2::XmpKey(key))) xmp.erase(it);
}

void setXmpText(Exiv2::XmpData& xmp, const char* key, const std::string& text) {
  eraseKey(xmp, key);
  Exiv2::XmpTextValue value;
  value.value_ = text;  // set directly: read() would take a leading "type=" as an instruction
  xmp.add(Exiv2::XmpKey(key), &value);
}

template <class Edit>
Result<std::string> editMetadata(std::string_view bytes, Edit edit) {
  try {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!image.get()) return fail("failed to open image: unknown format");
    image->readMetadata();
    edit(*image);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<std::size_t>(data.size_));
  } catch (const std::exception& e) {
    return errorf("failed to write metadata: %v", e.what());
  }
}

void writeXmp(Exiv2::Image& image, const GenerationDetails& d, const std::string& record, Container container) {
  Exiv2::XmpData& xmp = image.xmpData();
  eraseKey(xmp, "Xmp.dc.description");
  Exiv2::LangAltValue description;
  description.value_["x-default"] = d.prompt;
  xmp.add(Exiv2::XmpKey("Xmp.dc.description"), &description);
  setXmpText(xmp, "Xmp.iptcExt.DigitalSourceType", d.digitalSourceType);
  std::string tool = d.program;
  if (!d.programVersion.empty()) tool += (tool.empty() ? "" : " ") + d.programVersion;
  setXmpText(xmp, "Xmp.xmp.CreatorTool", tool);
  setXmpText(xmp, kXmpRecord, record);
  if (container == Container::JPEG) image.exifData()["Exif.Image.ImageDescription"] = d.prompt;
}

void stripXmp(Exiv2::Image& image) {
  Exiv2::XmpData& xmp = image.xmpData();
  for (const char* key : {"Xmp.dc.description", "Xmp.iptcExt.DigitalSourceType", "Xmp.xmp.CreatorTool", kXmpRecord})
    eraseKey(xmp, key);
  // With no properties left, libexiv2 would write back the packet it read (WebP); drop it too.
  if (xmp.empty()) image.clearXmpPacket();
  auto& exif = image.exifData();
  if (auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription")); it != exif.end()) exif.erase(it);
}

std::string langAltText(const Exiv2::Xmpdatum& datum) {
  if (const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&datum.value())) {
    if (auto it = alt->value_.find("x-default"); it != alt->value_.end()) return it->second;
    if (!alt->value_.empty()) return alt->value_.begin()->second;
    return {};
  }
  return datum.toString();
}

struct XmpFields {
  std::string description;
  std::optional<std::string> record;
};

XmpFields xmpFields(const Exiv2::XmpData& xmp) {
  XmpFields fields;
  if (auto it = xmp.findKey(Exiv2::XmpKey("Xmp.dc.description")); it != xmp.end()) fields.description = langAltText(*it);
  if (auto it = xmp.findKey(Exiv2::XmpKey(kXmpRecord)); it != xmp.end()) fields.record = it->toString();
  return fields;
}

// ---- MP4 (libavformat): streams copied packet by packet, never decoded ----

std::string avText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  std::string s = text;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Result<Input> openMp4(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, path.c_str(), av_find_input_format("mp4"), nullptr); rc < 0)
    return errorf("failed to open video: %v", avText(rc));
  return Input(raw);
}

constexpr const char* kMp4PromptTags[] = {"comment", "description"};

// Copies the clip with its tags changed into a temporary file beside `path`, then renames that onto it.
// The muxer moves the index in front of the media data ("faststart", as the results are made),
// which it does by reading back the file it wrote, so the copy goes to disk rather than memory.
// `source` may be `path` itself, or a file of its own that is left as it is.
Status remuxMp4(const std::string& source, const std::string& path,
                const std::optional<std::pair<std::string, std::string>>& promptAndRecord) {
  PICTAVO_TRY_ASSIGN(Input in, openMp4(source));
  std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  std::string temp = joinPath(dir, "." + baseName(path) + ".tmp-" + randomHex(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errorf("open %v: %v", temp, errnoText(errno));
  ::close(fd);
  std::unique_ptr<const std::string, void (*)(const std::string*)> removeTemp(&temp, [](const std::string* t) { ::unlink(t->c_str()); });

  AVFormatContext* out = nullptr;
  if (int rc = avformat_alloc_output_context2(&out, nullptr, "mp4", temp.c_str()); rc < 0)
    return errorf("failed to write video: %v", avText(rc));
  auto freeOut = [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  };
  std::unique_ptr<AVFormatContext, decltype(freeOut)> outOwner(out, freeOut);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* is = in->streams[i];
    AVStream* os = avformat_new_stream(out, nullptr);
    if (!os) return fail("failed to write video: out of memory");
    if (int rc = avcodec_parameters_copy(os->codecpar, is->codecpar); rc < 0)
      return errorf("failed to write video: %v", avText(rc));
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    os->disposition = is->disposition;
    av_dict_copy(&os->metadata, is->metadata, 0);
  }
  av_dict_copy(&out->metadata, in->metadata, 0);
  for (const char* tag : kMp4PromptTags) av_dict_set(&out->metadata, tag, nullptr, 0);
  av_dict_set(&out->metadata, kMp4RecordTag, nullptr, 0);
  if (promptAndRecord) {
    for (const char* tag : kMp4PromptTags) av_dict_set(&out->metadata, tag, promptAndRecord->first.c_str(), 0);
    av_dict_set(&out->metadata, kMp4RecordTag, promptAndRecord->second.c_str(), 0);
  }
  if (int rc = avio_open(&out->pb, temp.c_str(), AVIO_FLAG_WRITE); rc < 0)
    return errorf("failed to write video: %v", avText(rc));

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  int rc = avformat_write_header(out, &options);
  av_dict_free(&options);
  AVPacket* packet = av_packet_alloc();
  if (!packet) rc = AVERROR(ENOMEM);
  while (rc >= 0) {
    if (av_read_frame(in.get(), packet) < 0) break;
    unsigned index = static_cast<unsigned>(packet->stream_index);
    if (index >= out->nb_streams) {
      av_packet_unref(packet);
      continue;
    }
    av_packet_rescale_ts(packet, in->streams[index]->time_base, out->streams[index]->time_base);
    packet->pos = -1;
    rc = av_interleaved_write_frame(out, packet);
  }
  av_packet_free(&packet);
  if (rc >= 0) rc = av_write_trailer(out);
  if (int closed = avio_closep(&out->pb); rc >= 0 && closed < 0) rc = closed;
  if (rc < 0) return errorf("failed to write video: %v", avText(rc));
  if (::chmod(temp.c_str(), 0644) != 0) return errorf("chmod %v: %v", temp, errnoText(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return errorf("rename %v: %v", path, errnoText(errno));
  removeTemp.release();
  return ok();
}

// ---- foreign layouts ----

// A1111's "parameters": the prompt, an optional "Negative prompt: " line, then a line of settings.
void parseParameters(const std::string& text, ForeignDetails& out) {
  std::string body = text;
  if (auto steps = body.rfind("\nSteps: "); steps != std::string::npos) body.resize(steps);
  else if (body.starts_with("Steps: ")) body.clear();
  static constexpr std::string_view kNegative = "Negative prompt: ";
  if (auto neg = body.find(std::string("\n").append(kNegative)); neg != std::string::npos) {
    out.negativePrompt = capDetailsText(body.substr(neg + 1 + kNegative.size()));
    body.resize(neg);
  } else if (body.starts_with(kNegative)) {
    out.negativePrompt = capDetailsText(body.substr(kNegative.size()));
    body.clear();
  }
  out.prompt = capDetailsText(body);
}

// ComfyUI's "prompt": a graph of nodes; the text encoders' inputs are the prompts, in node order.
void parseComfyPrompt(const std::string& text, ForeignDetails& out) {
  auto graph = nlohmann::json::parse(text, nullptr, false);
  if (!graph.is_object()) return;
  std::vector<std::string> prompts;
  for (const auto& [id, node] : graph.items()) {
    if (!node.is_object()) continue;
    auto type = node.find("class_type");
    auto inputs = node.find("inputs");
    if (type == node.end() || !type->is_string() || type->get<std::string>().find("TextEncode") == std::string::npos) continue;
    if (inputs == node.end() || !inputs->is_object()) continue;
    auto t = inputs->find("text");
    if (t != inputs->end() && t->is_string()) prompts.push_back(t->get<std::string>());
  }
  if (!prompts.empty()) out.prompt = capDetailsText(prompts[0]);
  if (prompts.size() > 1) out.negativePrompt = capDetailsText(prompts[1]);
}

void takeOurs(ForeignDetails& out, const std::string& record) {
  out.ours = parseRecord(record);
  if (!out.ours) return;
  out.prompt = out.ours->prompt;
  out.negativePrompt = out.ours->negativePrompt;
  out.raw = capDetailsText(record);
}

// The PNG texts the reader looks at.
constexpr std::string_view kPngKeywordsRead[] = {kPngKeyword, "parameters", "prompt", "XML:com.adobe.xmp"};

// The XMP packet's properties. The packet is at most the read budget; one that declares a
// document type is refused, so that no entity can be expanded from it (XMP packets have none).
Exiv2::XmpData decodeXmp(const std::string& packet) {
  Exiv2::XmpData xmp;
  if (packet.find("<!DOCTYPE") != std::string::npos || packet.find("<!ENTITY") != std::string::npos) return xmp;
  try {
    Exiv2::XmpParser::decode(xmp, packet);
  } catch (const std::exception&) {
    xmp.clear();  // a damaged packet is as good as none
  }
  return xmp;
}

// Details from the texts of a picture: ours first, then other tools' layouts, then the XMP
// description.
ForeignDetails imageDetails(MetadataTexts& found) {
  ForeignDetails out;
  std::optional<std::string> parameters, comfy, ourPng, xmpPacket = std::move(found.xmp);
  for (auto& [key, text] : found.texts) {
    if (key == kPngKeyword) ourPng = std::move(text);
    else if (key == "parameters") parameters = std::move(text);
    else if (key == "prompt") comfy = std::move(text);
    else if (key == "XML:com.adobe.xmp") xmpPacket = std::move(text);
  }
  XmpFields fields = xmpFields(xmpPacket ? decodeXmp(*xmpPacket) : Exiv2::XmpData());
  if (ourPng) takeOurs(out, *ourPng);
  if (!out.ours && fields.record) takeOurs(out, *fields.record);
  if (out.ours) return out;
  if (parameters) {
    out.raw = capDetailsText(*parameters);
    parseParameters(*parameters, out);
  } else if (comfy) {
    out.raw = capDetailsText(*comfy);
    parseComfyPrompt(*comfy, out);
  }
  if (out.prompt.empty() && !fields.description.empty()) {
    out.prompt = capDetailsText(fields.description);
    if (out.raw.empty()) out.raw = out.prompt;
  }
  return out;
}

// Details from a clip's tags: our record, else the first prompt tag there is.
ForeignDetails videoDetails(const MetadataTexts& found) {
  ForeignDetails out;
  auto tag = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, text] : found.texts)
      if (key == name) return &text;
    return nullptr;
  };
  if (const std::string* record = tag(kMp4RecordTag)) takeOurs(out, *record);
  if (out.ours) return out;
  for (const char* name : kMp4PromptTags) {
    const std::string* text = tag(name);
    out.prompt = text ? capDetailsText(*text) : std::string();
    if (!out.prompt.empty()) break;
  }
  out.raw = out.prompt;
  return out;
}

}  // namespace

std::string capDetailsText(std::string text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  // Back up over continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

void to_json(nlohmann::json& j, const GenerationDetails& d) {
  j = nlohmann::json{{"prompt", d.prompt},
                     {"negative_prompt", d.negativePrompt},
                     {"provider", d.provider},
                     {"seed", d.seed ? nlohmann::json(*d.seed) : nlohmann::json(nullptr)},
                     {"aspect_ratio", d.aspectRatio},
                     {"task_index", d.taskIndex},
                     {"job_id", d.jobId},
                     {"source_file", d.sourceFile},
                     {"program", d.program},
                     {"program_version", d.programVersion},
                     {"created_at", d.createdAt},
                     {"digital_source_type", d.digitalSourceType}};
}

void from_json(const nlohmann::json& j, GenerationDetails& d) {
  d = GenerationDetails{};
  if (!j.is_object()) return;
  d.prompt = jsonString(j, "prompt");
  d.negativePrompt = jsonString(j, "negative_prompt");
  d.provider = jsonString(j, "provider");
  if (auto it = j.find("seed"); it != j.end() && it->is_number_integer()) d.seed = it->get<std::int64_t>();
  d.aspectRatio = jsonString(j, "aspect_ratio");
  d.taskIndex = jsonInt(j, "task_index");
  d.jobId = jsonString(j, "job_id");
  d.sourceFile = jsonString(j, "source_file");
  d.program = jsonString(j, "program");
  d.programVersion = jsonString(j, "program_version");
  d.createdAt = jsonString(j, "created_at");
  d.digitalSourceType = jsonString(j, "digital_source_type");
}

namespace {

// Invalid UTF-8 (a source file's name may hold any bytes) becomes U+FFFD rather than throwing.
std::string recordOf(const GenerationDetails& details) { return jsonText(nlohmann::json(details)); }

Result<std::string> imageWithDetails(std::string_view bytes, Container container, const GenerationDetails& details) {
  std::string record = recordOf(details);
  std::string out;
  if (container == Container::PNG) {
    PICTAVO_TRY_ASSIGN(out, replacePngRecord(bytes, record));
    bytes = out;
  }
  return editMetadata(bytes, [&](Exiv2::Image& image) { writeXmp(image, details, record, container); });
}

}  // namespace

Status writeGenerationDetails(const std::string& path, const GenerationDetails& details) {
  startLibraries();
  PICTAVO_TRY_ASSIGN(Container container, containerOf(path));
  if (container == Container::MP4) return copyWithGenerationDetails(path, path, details);
  PICTAVO_TRY_ASSIGN(std::string bytes, readImageFile(path));
  PICTAVO_TRY_ASSIGN(bytes, imageWithDetails(bytes, container, details));
  if (auto written = writeFileAtomically(path, bytes, 0644, Durability::Replaced); !written)
    return errorf("failed to write generation details: %v", written.error());
  return ok();
}

Result<std::string> withGenerationDetails(std::string_view bytes, const std::string& fileName,
                                          const GenerationDetails& details) {
  startLibraries();
  PICTAVO_TRY_ASSIGN(Container container, containerOf(fileName));
  if (container == Container::MP4) return errorf("not an image: %v", fileName);
  return imageWithDetails(bytes, container, details);
}

Status copyWithGenerationDetails(const std::string& source, const std::string& target,
                                 const GenerationDetails& details) {
  startLibraries();
  PICTAVO_TRY_ASSIGN(Container container, containerOf(target));
  if (container != Container::MP4) return errorf("not a video: %v", baseName(target));
  if (auto written = remuxMp4(source, target, std::pair{details.prompt, recordOf(details)}); !written)
    return errorf("failed to write generation details: %v", written.error());
  return ok();
}

Status removeGenerationDetails(const std::string& path) {
  startLibraries();
  PICTAVO_TRY_ASSIGN(Container container, containerOf(path));
  std::string bytes;
  if (container == Container::MP4) {
    // The streams are copied into a new file, which keeps none of the old boxes: the rating and
    // flag are written into it again.
    auto marks = readFileMarks(path);
    if (auto removed = remuxMp4(path, path, std::nullopt); !removed)
      return errorf("failed to remove generation details: %v", removed.error());
    if (marks && *marks != FileMarks{}) {
      if (auto kept = writeFileMarks(path, *marks); !kept)
        return errorf("failed to remove generation details: %v", kept.error());
    }
    return ok();
  } else {
    PICTAVO_TRY_ASSIGN(bytes, readImageFile(path));
    if (container == Container::PNG) {
      PICTAVO_TRY_ASSIGN(bytes, replacePngRecord(bytes, std::nullopt));
    }
    PICTAVO_TRY_ASSIGN(bytes, editMetadata(bytes, stripXmp));
  }
  if (auto written = writeFileAtomically(path, bytes, 0644, Durability::Replaced); !written)
    return errorf("failed to remove generation details: %v", written.error());
  return ok();
}

Result<ForeignDetails> readFileDetails(const std::string& path) {
  startLibraries();
  PICTAVO_TRY(containerOf(path));
  // What the file holds decides how it is read, whatever its name says; only the metadata blocks
  // are read, under a budget, and only an XMP packet from them reaches libexiv2.
  auto found = readMetadataTexts(path, kPngKeywordsRead);
  if (!found) return errorf("failed to read details: %v", found.error());
  if (found->format == MediaFormat::MP4) return videoDetails(*found);
  return imageDetails(*found);
}

Result<std::optional<GenerationDetails>> readGenerationDetails(const std::string& path) {
  PICTAVO_TRY_ASSIGN(ForeignDetails details, readFileDetails(path));
  return std::move(details.ours);
}

}  // namespace pictavo
