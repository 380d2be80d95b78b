/*
 * Checks the update host for a newer release and, when the user agrees, replaces the running
 * executable with a signed download and starts it again. CheckForUpdates drives the path:
 * fetchLatestVersion's result is stored in latestInfo_, which availableMessage, getDownloadURL and
 * releaseAddress then read. A copy a package manager owns only gets a dialog saying where the
 * release is; otherwise promptForUpdate asks, and handleAutoUpdate runs performAutoUpdate
 * (download, verifySignature, replaceExecutable) under a progress dialog before
 * restartApplication. Every outcome returns true, meaning keep running, except a completed update,
 * which returns false.
 */
#include "backend/version_checker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/updater_translations.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;

// The version file is small and should answer quickly, while the executable comes whole in one
// response body and may take minutes.
constexpr auto kVersionFileTimeout = 5s;
constexpr auto kDownloadTimeout = 300s;
constexpr auto kSignatureTimeout = 30s;

// Trims the C locale's whitespace from both ends; a text that is all blanks becomes empty.
std::string trimSpace(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

std::string withoutLeadingV(const std::string& text) { return text.starts_with("v") ? text.substr(1) : text; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement that itself contains `from` is not
  // expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One "%d" of the scanf family: blanks, a sign and digits; false when no number starts here.
bool scanInt(const std::string& text, std::size_t& at, int& value) {
  std::size_t i = at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long n = 0;
  // Each step clamps at INT_MAX, so the long long never overflows: "99999999999" gives 2147483647,
  // and a leading minus then gives its negative.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    n = std::min<long long>(n * 10 + (text[i] - '0'), INT_MAX);
  value = static_cast<int>(negative ? -n : n);
  // `at` moves only on success, so a failed scan leaves the caller's position untouched.
  at = i;
  return true;
}

// Writes the downloaded executable with execute permission and fsyncs it, so its bytes are on disk
// before replaceExecutable renames it into place. Short writes are continued and EINTR retried,
// and each failure closes the descriptor before returning.
Status writeAndFlush(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return errorf("open %s: %s", path, errnoText(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errorf("write %s: %s", path, errnoText(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // The mode of an existing file is not changed by open, and the umask may have cut it.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return errorf("sync %s: %s", path, errnoText(err));
  }
  if (::close(fd) != 0) return errorf("close %s: %s", path, errnoText(errno));
  return ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errorf("rename %s %s: %s", from, to, errnoText(errno));
  return ok();
}

// canonical follows symbolic links, so the real file is checked and replaced rather than a link to
// it; a missing path is an error.
Result<std::string> resolvedPath(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return errorf("%s: %s", path, ec.message());
  return resolved.string();
}

}  // namespace

std::string defaultUpdateBaseURL() {
  const char* env = std::getenv("PICTAVO_UPDATE_URL");
  return env && *env ? std::string(env) : std::string("https://updates.pictavo.com");
}

// The key is the base64 text of a build macro; no macro or undecodable text gives an empty key,
// and the checks later demand exactly 32 bytes, the size of a raw Ed25519 public key.
std::string builtInUpdatePublicKey() {
#ifdef PICTAVO_UPDATE_PUBLIC_KEY
  auto key = base64Decode(PICTAVO_UPDATE_PUBLIC_KEY);
  return key ? *key : std::string();
#else
  return "";
#endif
}

VersionChecker::VersionChecker(std::string version, Dialogs& dialogs, ProcessLauncher& launcher,
                               UpdateSettings settings)
    : currentVersion_(std::move(version)), dialogs_(dialogs), launcher_(launcher), settings_(std::move(settings)) {}

VersionChecker NewVersionChecker(const std::string& version, Dialogs& dialogs, ProcessLauncher& launcher,
                                 UpdateSettings settings) {
  // Trimmed before the v is dropped: " v3.0.1\n" becomes "3.0.1".
  return VersionChecker(withoutLeadingV(trimSpace(version)), dialogs, launcher, std::move(settings));
}

std::string VersionChecker::getUpdateURL() const { return settings_.baseURL + "/share/pictavo/version.json"; }

// The placeholder takes the latest version, or nothing before a check has stored one;
// verifySignature appends ".sig" to the same address.
std::string VersionChecker::getDownloadURL() const {
  std::string path = "/share/pictavo/v{{.Version}}/pictavo";
  replaceAll(path, "{{.Version}}", latestInfo_ ? latestInfo_->Version : std::string());
  return settings_.baseURL + path;
}

// No current version, a failed fetch, an empty remote version or an up-to-date copy all end here
// quietly, before any dialog. The package-manager test comes before the key test, so a managed
// copy hears of a release even in a build without a key.
bool VersionChecker::CheckForUpdates() {
  if (currentVersion_.empty()) {
    logPrintf("Current version not available, skipping update check");
    return true;
  }
  logPrintf("Checking for updates... Current version: %s", currentVersion_);
  auto latest = fetchLatestVersion();
  if (!latest) {
    logPrintf("Failed to check for updates: %v", latest.error());
    return true;
  }
  if (latest->Version.empty()) {
    logPrintf("Could not determine latest version");
    return true;
  }
  // Stored before the comparison, because the dialogs and the download address read it from the
  // member rather than from a parameter.
  latestInfo_ = *latest;
  logPrintf("Latest version: %s", latest->Version);
  if (!isNewerVersion(latest->Version)) {
    logPrintf("App is up to date");
    return true;
  }
  logPrintf("New version available: %s", latest->Version);
  if (auto managed = installedByPackageManager()) {
    // The package manager owns the file: replacing it behind its back would break its records
    // (and usually is not even allowed), so the user is only told where the new version is.
    logPrintf("This copy (%s) is managed by a package manager: not replacing it; the new version is at %s", *managed,
              releaseAddress());
    tellWhereToGetIt();
    return true;
  }
  if (settings_.publicKey.size() != 32) {
    // Without a key nothing downloaded could ever be verified: do not ask, do not download.
    logPrintf("Updates cannot be verified in this build (it carries no update signing key): continuing with current version");
    return true;
  }
  if (!settings_.interactive) {
    logPrintf("Nobody can answer the update question without a window: continuing with current version");
    return true;
  }
  return promptForUpdate();
}

// A "version" that is not a string makes get throw, which is reported as a parse failure; a null
// "url" or "changelog" is skipped, and a missing "version" stays empty, which CheckForUpdates
// treats as unknown.
Result<RemoteVersionInfo> VersionChecker::fetchLatestVersion() {
  HttpRequest request;
  request.url = getUpdateURL();
  request.timeout = kVersionFileTimeout;
  auto response = HttpClient::shared().send(request);
  if (!response) return errorf("failed to fetch version info: %w", response.error());
  if (response->status != 200) return errorf("unexpected status code: %d", response->status);
  RemoteVersionInfo info;
  try {
    auto j = nlohmann::json::parse(response->body);
    if (!j.is_object()) throw std::runtime_error("cannot decode " + std::string(j.type_name()) + " into an object");
    if (j.contains("version")) info.Version = j.at("version").get<std::string>();
    if (j.contains("url") && !j["url"].is_null()) info.URL = j.at("url").get<std::string>();
    if (j.contains("changelog") && !j["changelog"].is_null())
      info.Changelog = j.at("changelog").get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    return errorf("failed to parse version info: %w", Error(e.what()));
  }
  // The leading v is removed before the blanks are trimmed.
  info.Version = trimSpace(withoutLeadingV(info.Version));
  return info;
}

// Reads up to three dot-separated numbers and stops at the first missing dot or number; parts not
// reached keep Version3's defaults. "3.1-beta" gives 3 and 1, and "x3.1" reads nothing because no
// number starts there.
Version3 VersionChecker::parseVersion(const std::string& text) {
  Version3 v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    if (!scanInt(text, at, *parts[i])) break;
  }
  return v;
}

bool VersionChecker::isNewerVersion(const std::string& latest) const {
  // Relies on Version3's own ordering.
  return parseVersion(latest) > parseVersion(currentVersion_);
}

// Case-insensitive: "ru_RU.UTF-8" or a value containing "Russian" chooses Russian; an unset or
// empty LANG chooses English.
bool VersionChecker::isSystemRussian() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || *lang == '\0') return false;
  std::string lower = toLower(lang);
  return lower.starts_with("ru") || lower.find("russian") != std::string::npos;
}

// Needs latestInfo_ set. The changelog is keyed by language code; missing notes fall back to the
// English entry, and with no notes at all the "What's New" label is left off.
std::string VersionChecker::availableMessage(const std::string& language) const {
  const UpdaterTranslations& texts = updaterTranslations(language);
  std::string message = texts.UpdateAvailableMessage;
  replaceAll(message, "{current}", currentVersion_);
  replaceAll(message, "{new}", latestInfo_->Version);
  if (!latestInfo_->Changelog.empty()) {
    auto entry = [&](const std::string& code) {
      auto it = latestInfo_->Changelog.find(code);
      return it == latestInfo_->Changelog.end() ? std::string() : it->second;
    };
    std::string notes = entry(language);
    if (notes.empty() && language != "en") notes = entry("en");
    if (!notes.empty()) message += texts.WhatsNewLabel + notes;
  }
  return message;
}

// Returns the resolved path when this copy must not be replaced: it lies under /usr/, is not
// writable, or its folder refuses a new file. A path that cannot be resolved gives nothing, and
// replaceExecutable then fails on the same resolution.
std::optional<std::string> VersionChecker::installedByPackageManager() const {
  if (settings_.executablePath.empty()) return std::nullopt;
  auto executable = resolvedPath(settings_.executablePath);
  if (!executable) return std::nullopt;
  if (executable->starts_with("/usr/")) return *executable;
  // Replacing needs the file itself and a new file beside it; root passes every permission check,
  // so the folder is proven by creating a file in it.
  if (::access(executable->c_str(), W_OK) != 0) return *executable;
  // A random name keeps concurrent runs apart; O_EXCL fails if the name exists and O_NOFOLLOW
  // refuses a symbolic link there, and the probe is unlinked at once.
  std::string probe = std::filesystem::path(*executable).parent_path().string() + "/.pictavo-update-probe-" + randomHex(8);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return *executable;
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// The release page the version file names (a path there is on the update host), else the host.
std::string VersionChecker::releaseAddress() const {
  std::string url = latestInfo_ ? trimSpace(latestInfo_->URL) : std::string();
  // A URL such as "/releases/3.1" is joined to the update host; any other scheme or an empty URL
  // gives the host itself.
  if (url.starts_with("/")) return settings_.baseURL + url;
  if (url.starts_with("https://") || url.starts_with("http://")) return url;
  return settings_.baseURL;
}

// Shown as an information dialog only: there is no question, since nothing will be downloaded.
void VersionChecker::tellWhereToGetIt() {
  std::string language = isSystemRussian() ? "ru" : "en";
  const UpdaterTranslations& texts = updaterTranslations(language);
  std::string message = availableMessage(language) + texts.ManagedInstallNotice;
  replaceAll(message, "{url}", releaseAddress());
  dialogs_.showInfo(texts.UpdateAvailableTitle, message);
}

bool VersionChecker::promptForUpdate() {
  if (!latestInfo_) {
    logPrintf("No version info available");
    return true;
  }
  // The language is chosen once and the flag passed on, so the progress, error and success texts
  // match the question.
  bool russian = isSystemRussian();
  std::string language = russian ? "ru" : "en";
  const UpdaterTranslations& texts = updaterTranslations(language);
  std::string message = availableMessage(language) + texts.UpdatePrompt;
  if (!dialogs_.askYesNo(texts.UpdateAvailableTitle, message)) {
    logPrintf("User declined to update - continuing with current version");
    return true;
  }
  logPrintf("User chose to auto-update");
  return handleAutoUpdate(russian);
}

// Returns false after a successful install even when the restart fails (that is only logged); a
// failed install shows the error and returns true so the current version keeps running.
bool VersionChecker::handleAutoUpdate(bool russian) {
  const UpdaterTranslations& texts = updaterTranslations(russian ? "ru" : "en");
  Status updated = dialogs_.showProgressWhile("Pictavo", texts.UpdatingMessage, [this] { return performAutoUpdate(); });
  if (!updated) {
    logPrintf("Auto-update failed: %v", updated.error());
    std::string message = texts.UpdateErrorMessageFormat;
    replaceAll(message, "{error}", updated.error().text());
    dialogs_.showError("Pictavo", message);
    return true;
  }
  dialogs_.showInfo("Pictavo", texts.UpdateSuccessMessage);
  if (auto restarted = restartApplication(); !restarted) logPrintf("Failed to restart application: %v", restarted.error());
  logPrintf("Update complete, restarting...");
  return false;
}

// The whole download is held in memory, and the signature is checked before the executable on disk
// is touched.
Status VersionChecker::performAutoUpdate() {
  if (!latestInfo_) return fail("no version info available");
  std::string url = getDownloadURL();
  logPrintf("Downloading update from: %s", url);
  HttpRequest request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  auto response = HttpClient::shared().send(request);
  if (!response) return errorf("failed to download update: %w", response.error());
  if (response->status != 200) return errorf("unexpected status code: %d", response->status);
  logPrintf("Download complete, applying update...");
  PICTAVO_TRY(verifySignature(response->body));
  PICTAVO_TRY(replaceExecutable(response->body));
  logPrintf("Update applied successfully");
  return ok();
}

// Each release publishes, beside the executable, "<executable URL>.sig": the base64 text of an
// Ed25519 signature over the executable's bytes, made with the publisher's private key. Nothing on
// disk changes unless it verifies against the public key built into this program.
Status VersionChecker::verifySignature(const std::string& bytes) {
  // Checked again here, so unverifiable bytes are refused even when this path is reached without
  // CheckForUpdates.
  if (settings_.publicKey.size() != 32)
    return fail("this build carries no update signing key, so the update cannot be verified");
  HttpRequest request;
  request.url = getDownloadURL() + ".sig";
  request.timeout = kSignatureTimeout;
  auto response = HttpClient::shared().send(request);
  if (!response) return errorf("failed to download update signature: %w", response.error());
  // A missing signature is told apart from other statuses, so the message says the update is
  // unsigned.
  if (response->status == 404) return fail("the update is not signed: no signature was published with it");
  if (response->status != 200) return errorf("failed to download update signature: unexpected status code: %d", response->status);
  // Trimmed so that a trailing newline in the published text does not break base64; an Ed25519
  // signature is exactly 64 bytes.
  auto signature = base64Decode(trimSpace(response->body));
  if (!signature || signature->size() != 64) return fail("the update's signature is malformed");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(settings_.publicKey.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL's Ed25519 takes no digest (the null md) and verifies only through the one-shot
  // EVP_DigestVerify; any result other than 1, errors included, is a mismatch.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("cannot verify the update: the signing key is unusable");
  int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                  signature->size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (verified != 1)
    return fail("the update's signature does not match: the download was altered or not signed by the publisher");
  return ok();
}

// Swaps in the new executable through hidden ".<name>.new" and ".<name>.old" files beside it, so
// every rename stays in one folder: "/opt/app/pic" uses "/opt/app/.pic.new" and
// "/opt/app/.pic.old". The current file is moved aside before the new one takes its name, and if
// that last rename fails, the old file is moved back.
Status VersionChecker::replaceExecutable(const std::string& bytes) {
  if (settings_.executablePath.empty()) return errorf("failed to apply update: %w", Error("cannot find executable path"));
  auto executable = resolvedPath(settings_.executablePath);
  if (!executable) return errorf("failed to apply update: %w", executable.error());
  std::filesystem::path path(*executable);
  std::string folder = path.parent_path().string();
  std::string name = path.filename().string();
  std::string newPath = folder + "/." + name + ".new";
  std::string oldPath = folder + "/." + name + ".old";

  if (auto written = writeAndFlush(newPath, bytes); !written) return errorf("failed to apply update: %w", written.error());
  // An .old left over from an earlier update is removed first; its absence is not an error.
  if (std::remove(oldPath.c_str()) != 0 && errno != ENOENT) {
    auto err = errorf("remove %s: %s", oldPath, errnoText(errno));
    std::remove(newPath.c_str());
    return errorf("failed to apply update: %w", err.error());
  }
  if (auto moved = rename(*executable, oldPath); !moved) {
    std::remove(newPath.c_str());
    return errorf("failed to apply update: %w", moved.error());
  }
  if (auto placed = rename(newPath, *executable); !placed) {
    // When even the move back fails, both hidden files stay in place and the error names the
    // rollback.
    if (auto back = rename(oldPath, *executable); !back) return errorf("failed to rollback from bad update: %w", back.error());
    std::remove(newPath.c_str());
    return errorf("failed to apply update: %w", placed.error());
  }
  // A failure here is ignored; the next update removes the leftover .old before starting.
  std::remove(oldPath.c_str());
  return ok();
}

Status VersionChecker::rename(const std::string& from, const std::string& to) {
  // A rename function from the settings replaces std::rename when one is given.
  return settings_.renameFile ? settings_.renameFile(from, to) : renameFile(from, to);
}

Status VersionChecker::restartApplication() {
  if (settings_.executablePath.empty())
    return errorf("failed to get executable path: %w", Error("cannot find executable path"));
  auto path = resolvedPath(settings_.executablePath);
  if (!path) return errorf("failed to resolve executable path: %w", path.error());
  logPrintf("Restarting application: %s", *path);
  Status started = ok();
  // Inside a macOS bundle, "/Applications/X.app/Contents/MacOS/X" gives "/Applications/X.app",
  // which is started through "open" so it runs as an application; elsewhere the resolved
  // executable is started directly with no arguments.
  if (auto bundleEnd = path->find(".app/Contents/MacOS/"); bundleEnd != std::string::npos) {
    std::string bundle = path->substr(0, path->find(".app") + 4);
    logPrintf("Detected macOS app bundle, restarting: %s", bundle);
    started = launcher_.start("open", {bundle});
  } else {
    started = launcher_.start(*path, {});
  }
  if (!started) return errorf("failed to start new process: %w", started.error());
  logPrintf("New process started successfully");
  return ok();
}

}  // namespace pictavo
