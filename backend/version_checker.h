#pragma once
// The start-up update check: fetches the latest release's version, asks the user, and on consent
// downloads the new executable, verifies its Ed25519 signature, replaces the running executable
// (keeping the old one until the new one is in place) and starts the new copy. A build without a
// signing key never asks; a program the package manager owns is never replaced (the user is told
// where the new version is instead).
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/dialogs.h"
#include "platform/error.h"
#include "platform/process_launcher.h"

namespace pictavo {

struct RemoteVersionInfo {
  std::string Version;
  std::string URL;
  std::map<std::string, std::string> Changelog;
};

struct Version3 {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version3&) const = default;
};

struct UpdateSettings {
  std::string baseURL;        // the update file host
  std::string publicKey;      // raw 32-byte Ed25519 key the releases are signed with; empty: none
  std::string executablePath; // the running program as recorded at start; empty: unknown
  bool interactive = true;    // false when nobody can answer a dialog
  // Renames a file; empty means the system's rename. Tests put a failing one here.
  std::function<Status(const std::string& from, const std::string& to)> renameFile;
};

// PICTAVO_UPDATE_URL, else the product's update host.
std::string defaultUpdateBaseURL();
// The key compiled into this build (empty when it was built without one).
std::string builtInUpdatePublicKey();

class VersionChecker {
 public:
  VersionChecker(std::string version, Dialogs& dialogs, ProcessLauncher& launcher, UpdateSettings settings);

  // True: start-up goes on. False: the new copy has been started and this process is to exit.
  bool CheckForUpdates();

  Result<RemoteVersionInfo> fetchLatestVersion();
  bool isNewerVersion(const std::string& latest) const;
  static Version3 parseVersion(const std::string& text);
  static bool isSystemRussian();
  bool promptForUpdate();
  bool handleAutoUpdate(bool russian);
  Status performAutoUpdate();
  Status restartApplication();

  const std::string& currentVersion() const { return currentVersion_; }
  std::string getUpdateURL() const;
  std::string getDownloadURL() const;

 private:
  // The update question's opening: the versions and the release notes in `language`.
  std::string availableMessage(const std::string& language) const;
  // The resolved executable when the system's package manager owns it (under /usr, or a file this
  // user cannot replace); nothing when this program may replace itself.
  std::optional<std::string> installedByPackageManager() const;
  std::string releaseAddress() const;
  void tellWhereToGetIt();
  Status verifySignature(const std::string& bytes);
  Status replaceExecutable(const std::string& bytes);
  Status rename(const std::string& from, const std::string& to);

  std::string currentVersion_;
  std::optional<RemoteVersionInfo> latestInfo_;
  Dialogs& dialogs_;
  ProcessLauncher& launcher_;
  UpdateSettings settings_;
};

// NewVersionChecker: the version text trimmed and one leading "v" removed.
VersionChecker NewVersionChecker(const std::string& version, Dialogs& dialogs, ProcessLauncher& launcher,
                                 UpdateSettings settings);

}  // namespace pictavo
