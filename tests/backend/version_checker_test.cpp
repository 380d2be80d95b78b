#include "backend/version_checker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/base64.h"
#include "platform/files.h"
#include "support/standin.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

// Dialogs that answer the update question as told and remember everything shown.
class ScriptedDialogs final : public Dialogs {
 public:
  explicit ScriptedDialogs(bool answer) : answer_(answer) {}
  void showError(const std::string& title, const std::string& message) override { record("error", title, message); }
  void showInfo(const std::string& title, const std::string& message) override { record("info", title, message); }
  // Records the question before answering, so a test can check both that it was asked and its
  // text.
  bool askYesNo(const std::string& title, const std::string& message) override {
    record("question", title, message);
    return answer_;
  }
  // The progress notice is shown from a thread of its own; waits until `count` notices were shown, so
  // the test never ends while that thread still uses these dialogs.
  void waitForInfos(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits at most ten seconds and returns whether or not the count was reached, so a missing
    // notice makes later assertions fail instead of hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      // count_if yields a signed difference type, hence the cast of count before comparing.
      return std::ranges::count_if(shown_, [](const auto& s) { return s.first == "info"; }) >= static_cast<long>(count);
    });
  }
  std::vector<std::string> shown(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& [k, text] : shown_)
      if (k == kind) texts.push_back(text);
    return texts;
  }

 private:
  // Title and message are joined with "|" so one substring search can cover both. Notification
  // happens after the lock is released, so a woken waiter can take it at once.
  void record(const std::string& kind, const std::string& title, const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      shown_.emplace_back(kind, title + "|" + message);
    }
    changed_.notify_all();
  }
  bool answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class RecordingLauncher final : public ProcessLauncher {
 public:
  // Program and arguments go into one flat vector, so a test compares the whole command line in a
  // single equality.
  Status start(const std::string& program, const std::vector<std::string>& arguments) override {
    started.push_back(program);
    for (const auto& a : arguments) started.push_back(a);
    return ok();
  }
  // Runs nothing and reports empty output as success.
  Result<std::string> run(const std::string&, const std::vector<std::string>&) override { return std::string(); }
  std::vector<std::string> started;
};

// A signing key pair made for the test; nothing of it is stored anywhere.
class SigningKey {
 public:
  SigningKey() {
    // Ed25519 keys come from EVP_PKEY_keygen on a context created for that algorithm; the context
    // is freed once the key exists.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string publicKey() const {
    // An Ed25519 raw public key is 32 bytes, the form the checker's settings take.
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
    return raw;
  }
  // The ".sig" file's text for `bytes`.
  std::string sign(const std::string& bytes) const {
    // Ed25519 signatures are 64 bytes. The algorithm takes no separate digest, hence the null
    // digest in the init call and the one-shot EVP_DigestSign.
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    // Base64 with a trailing newline, like the text the release script writes.
    return base64Encode(signature) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

TEST(VersionChecker, VersionsAreComparedNumberByNumber) {
  ScriptedDialogs dialogs(false);
  RecordingLauncher launcher;
  // The title-style " v3.0.1" is accepted, and currentVersion drops the space and the "v".
  VersionChecker checker = NewVersionChecker(" v3.0.1", dialogs, launcher, {});
  EXPECT_EQ(checker.currentVersion(), "3.0.1");
  struct Case {
    std::string latest;
    bool newer;
  } cases[] = {{"3.0.2", true}, {"3.0.1", false}, {"2.9.9", false}, {"3.1", true},
               {"3.0.1-beta", false}, {"text", false}, {"4", true}, {"3.0.10", true}};
  // Each version is split into numbers and compared part by part. "3.1" becomes {3,1,0} and beats
  // {3,0,1}. "3.0.1-beta" becomes {3,0,1}, equal and so not newer. "text" becomes {0,0,0}.
  for (const auto& c : cases) EXPECT_EQ(checker.isNewerVersion(c.latest), c.newer) << c.latest;
  EXPECT_EQ(VersionChecker::parseVersion("3.1"), (Version3{3, 1, 0}));
  EXPECT_EQ(VersionChecker::parseVersion("3.0.1-beta"), (Version3{3, 0, 1}));
  EXPECT_EQ(VersionChecker::parseVersion("text"), (Version3{0, 0, 0}));
}

// A copy of "the program" in a temporary folder, the stand-in as update host, and a key.
class UpdateTest : public ::testing::Test {
 protected:
  // LANG is unset for the whole test, so messages are English unless a case sets a language. The
  // same old program is placed both at the top level and inside an application bundle.
  UpdateTest() : lang_("LANG", std::nullopt) {
    dir_.write("pictavo", "old program", 0755);
    EXPECT_TRUE(makeDirectories(dir_.file("Pictavo.app/Contents/MacOS"), 0755));
    dir_.write("Pictavo.app/Contents/MacOS/pictavo", "old program", 0755);
  }

  VersionChecker checker(Dialogs& dialogs, std::string executable = "", bool withKey = true) {
    UpdateSettings settings;
    settings.baseURL = standin_.url();
    settings.publicKey = withKey ? key_.publicKey() : "";
    settings.executablePath = executable.empty() ? dir_.file("pictavo") : executable;
    settings.renameFile = renameFile_;
    return NewVersionChecker(" v3.0.1", dialogs, launcher_, settings);
  }
  // Publishes release v3.0.2 with the bytes base64-encoded. The signature and changelog are left
  // out when absent, so a null changelog publishes none.
  void publish(const std::string& bytes, std::optional<std::string> signature, nlohmann::json changelog = nullptr) {
    nlohmann::json release = {{"version", "v3.0.2"}, {"executable", base64Encode(bytes)}};
    if (signature) release["signature"] = *signature;
    if (!changelog.is_null()) release["changelog"] = changelog;
    standin_.publishRelease(release);
  }
  std::int64_t downloads() const {
    // Counts requests for the download path, 0 when it was never requested.
    return standin_.stats()["requests"].value("GET /share/pictavo/download", std::int64_t{0});
  }
  bool leftovers() const {
    // The names the update uses beside the program for the new download and for the old copy kept
    // during the swap. Either one left behind means an install did not clean up.
    return std::filesystem::exists(dir_.file(".pictavo.new")) || std::filesystem::exists(dir_.file(".pictavo.old"));
  }

  testing::TempDir dir_;
  testing::ScopedEnv lang_;
  testing::Standin standin_;
  SigningKey key_;
  RecordingLauncher launcher_;
  // Replaces the checker's rename step when set, so a test can make moving the new program or
  // restoring the old one fail.
  std::function<Status(const std::string&, const std::string&)> renameFile_;
};

TEST_F(UpdateTest, TheQuestionSpeaksTheSystemLanguageWithTheRightChangelog) {
  struct Case {
    std::optional<std::string> lang;
    nlohmann::json changelog;
    std::vector<std::string> contains, lacks;
  } cases[] = {
      {"ru_RU.UTF-8", {{"en", "Faster grid"}, {"ru", "Быстрее сетка"}},
       {"Доступно обновление|", "Текущая версия: 3.0.1\nНовая версия: 3.0.2", "Что нового:\nБыстрее сетка",
        "Хотите продолжить?"},
       {"Faster grid"}},
      {"en_US.UTF-8", {{"en", "Faster grid"}},
       {"Update Available|A new version of Pictavo is available!\n\nCurrent version: 3.0.1\nNew version: 3.0.2",
        "\n\nWhat's New:\nFaster grid\n\nThe update will be installed automatically."},
       {}},
      {std::nullopt, {{"ru", "Быстрее сетка"}}, {"Update Available|"}, {"What's New", "Быстрее"}},
      {"ru_RU.UTF-8", {{"en", "Faster grid"}}, {"Что нового:\nFaster grid"}, {}},
  };
  // Each case sets LANG, publishes a changelog and declines. Russian uses the "ru" entry and
  // otherwise falls back to "en". English with only a "ru" entry shows no "What's New" part at
  // all.
  for (const auto& c : cases) {
    testing::ScopedEnv lang("LANG", c.lang);
    publish("new program", key_.sign("new program"), c.changelog);
    ScriptedDialogs dialogs(false);
    // Declining returns true: the current process goes on.
    EXPECT_TRUE(checker(dialogs).CheckForUpdates()) << "declining goes on with the current version";
    auto questions = dialogs.shown("question");
    ASSERT_EQ(questions.size(), 1u);
    for (const auto& text : c.contains) EXPECT_NE(questions[0].find(text), std::string::npos) << text << "\n" << questions[0];
    for (const auto& text : c.lacks) EXPECT_EQ(questions[0].find(text), std::string::npos) << text;
  }
  // Nothing is downloaded before the user agrees.
  EXPECT_EQ(downloads(), 0) << "a declined update downloads nothing";
  EXPECT_EQ(dir_.read("pictavo"), "old program");
}

TEST_F(UpdateTest, UnreachableOrBrokenVersionFilesStartNormally) {
  ScriptedDialogs dialogs(true);
  EXPECT_TRUE(checker(dialogs).CheckForUpdates()) << "nothing published: 404";
  // The version file is replaced by a body that is not JSON. No question, error or download
  // follows, so a broken version file is passed over silently like a missing one.
  standin_.script("version", {{{"status", 200}, {"body", "{not json"}}});
  publish("new program", key_.sign("new program"));
  EXPECT_TRUE(checker(dialogs).CheckForUpdates()) << "bad JSON";
  EXPECT_TRUE(dialogs.shown("question").empty());
  EXPECT_TRUE(dialogs.shown("error").empty());
  EXPECT_EQ(downloads(), 0);
}

TEST_F(UpdateTest, UnverifiedDownloadsChangeNothing) {
  struct Case {
    std::string name;
    std::string served;
    std::optional<std::string> signature;
    bool withKey;
    std::string error;
  } cases[] = {
      {"tampered", "new program, altered", key_.sign("new program"), true, "signature does not match"},
      {"unsigned", "new program", std::nullopt, true, "is not signed"},
      {"malformed signature", "new program", "bm90IGEgc2lnbmF0dXJl", true, "signature is malformed"},
  };
  // Each case publishes a release that must fail verification. The error is shown, the program on
  // disk stays as it was, no staging files remain and nothing is started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.served, c.signature);
    ScriptedDialogs dialogs(true);
    EXPECT_TRUE(checker(dialogs, "", c.withKey).CheckForUpdates());
    // The progress notice is shown once the user agrees, even when verification then fails.
    dialogs.waitForInfos(1);
    auto errors = dialogs.shown("error");
    ASSERT_EQ(errors.size(), 1u);
    // Every install failure is shown under the same title, with a fixed lead-in before the reason.
    EXPECT_TRUE(errors[0].starts_with("Pictavo|Failed to install update:\n\n")) << errors[0];
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_EQ(dir_.read("pictavo"), "old program");
    EXPECT_FALSE(leftovers());
    EXPECT_TRUE(launcher_.started.empty());
  }
}

TEST_F(UpdateTest, WithoutASigningKeyNothingIsAskedOrDownloaded) {
  publish("new program", key_.sign("new program"));
  ScriptedDialogs dialogs(true);
  testing::LogCapture log;
  // Without a key the checker stops before asking. It continues with the current version and logs
  // the reason exactly once.
  EXPECT_TRUE(checker(dialogs, "", false).CheckForUpdates());
  EXPECT_TRUE(dialogs.shown("question").empty());
  EXPECT_TRUE(dialogs.shown("error").empty());
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(log.count("Updates cannot be verified in this build (it carries no update signing key): continuing with "
                      "current version"),
            1u);
  EXPECT_EQ(dir_.read("pictavo"), "old program");
}

// A program the package manager put in place is never replaced: the user learns that a newer version
// exists and where it is. (The user would decline the update, so a check that fails asks the question
// and changes nothing on disk.)
TEST_F(UpdateTest, APackagedProgramOnlyTellsWhereTheNewVersionIs) {
  std::string unwritable;
  // Permission bits do not stop root from writing, so a file under /proc stands in as the program
  // that cannot be replaced.
  if (::geteuid() == 0) {
    unwritable = "/proc/self/status";  // root writes through permission bits, not into /proc
  } else {
    ASSERT_TRUE(makeDirectories(dir_.file("locked"), 0755));
    dir_.write("locked/pictavo", "old program", 0555);
    // The folder keeps read and execute but loses write, so the program in it cannot be renamed or
    // replaced.
    std::filesystem::permissions(dir_.file("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    unwritable = dir_.file("locked/pictavo");
  }
  // The download location shown to the user is the host URL, the release version and the program
  // name.
  const std::string where = standin_.url() + "/share/pictavo/v3.0.2/pictavo";
  struct Case {
    std::string name;
    std::string executable;
    std::optional<std::string> lang;
    std::vector<std::string> contains;
  } cases[] = {
      {"under /usr", "/usr/bin/env", std::nullopt,
       {"Update Available|A new version of Pictavo is available!\n\nCurrent version: 3.0.1\nNew version: 3.0.2",
        "What's New:\nFaster grid", "installed by a package manager", "from your package manager or from:\n" + where}},
      {"not writable", unwritable, std::nullopt, {"installed by a package manager", where}},
      {"under /usr, in Russian", "/usr/bin/env", "ru_RU.UTF-8",
       {"Доступно обновление|", "Новая версия: 3.0.2", "установлена менеджером пакетов", "по адресу:\n" + where}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv lang("LANG", c.lang);
    publish("new program", key_.sign("new program"), {{"en", "Faster grid"}});
    ScriptedDialogs dialogs(false);
    EXPECT_TRUE(checker(dialogs, c.executable).CheckForUpdates());
    // A program under /usr or one that cannot be written is not offered for replacement. One
    // notice says a newer version exists and where to get it.
    EXPECT_TRUE(dialogs.shown("question").empty()) << "no offer to replace it";
    auto infos = dialogs.shown("info");
    ASSERT_EQ(infos.size(), 1u);
    for (const auto& text : c.contains) EXPECT_NE(infos[0].find(text), std::string::npos) << text << "\n" << infos[0];
  }
  EXPECT_EQ(downloads(), 0);
  // Gives the folder its write permission back so the temporary folder can be removed.
  if (::geteuid() != 0) std::filesystem::permissions(dir_.file("locked"), std::filesystem::perms::owner_all);
}

TEST_F(UpdateTest, AGoodUpdateReplacesTheProgramAndStartsIt) {
  publish("new program", key_.sign("new program"));
  ScriptedDialogs dialogs(true);
  // A successful install returns false so the caller exits and leaves the started program running.
  EXPECT_FALSE(checker(dialogs).CheckForUpdates()) << "this process is to exit";
  // Two notices are expected: the progress notice and the success message. Waiting for both keeps
  // the progress thread from outliving the dialogs.
  dialogs.waitForInfos(2);
  EXPECT_EQ(dir_.read("pictavo"), "new program");
  EXPECT_EQ(std::filesystem::status(dir_.file("pictavo")).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  EXPECT_FALSE(leftovers());
  // The new program is started from its canonical path with no arguments.
  EXPECT_EQ(launcher_.started, std::vector<std::string>{std::filesystem::canonical(dir_.file("pictavo")).string()});
  EXPECT_EQ(dialogs.shown("info").size(), 2u) << "the progress notice and the success message";
  EXPECT_NE(dialogs.shown("info").back().find("Update installed successfully!"), std::string::npos);
}

TEST_F(UpdateTest, InsideABundleTheBundleIsOpened) {
  publish("new program", key_.sign("new program"));
  ScriptedDialogs dialogs(true);
  EXPECT_FALSE(checker(dialogs, dir_.file("Pictavo.app/Contents/MacOS/pictavo")).CheckForUpdates());
  dialogs.waitForInfos(2);
  EXPECT_EQ(dir_.read("Pictavo.app/Contents/MacOS/pictavo"), "new program");
  std::string bundle = std::filesystem::canonical(dir_.file("Pictavo.app")).string();
  // Inside a bundle the bundle itself is started through "open", not the program within it.
  EXPECT_EQ(launcher_.started, (std::vector<std::string>{"open", bundle}));
}

TEST_F(UpdateTest, AReleaseSignedWithTheReleaseScriptVerifies) {
  ProcessLauncher& shell = systemProcessLauncher();
  // Runs the real release script and openssl, not the recording launcher, so the checker is tested
  // against signatures in the exact form releases carry.
  const std::string script = std::string(PICTAVO_SOURCE_DIR) + "/scripts/sign-release";
  ASSERT_TRUE(shell.run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir_.file("release.pem")}));
  dir_.write("release-build", "new program from the release build");
  ASSERT_TRUE(shell.run(script, {dir_.file("release.pem"), dir_.file("release-build")}));
  auto publicKey = shell.run(script, {"--public-key", dir_.file("release.pem")});
  ASSERT_TRUE(publicKey);
  // The script prints the public key in base64 on its first line; the raw key decoded from it goes
  // into the settings.
  auto rawKey = base64Decode(publicKey->substr(0, publicKey->find('\n')));
  ASSERT_TRUE(rawKey);

  publish(dir_.read("release-build"), dir_.read("release-build.sig"));
  ScriptedDialogs dialogs(true);
  UpdateSettings settings{standin_.url(), *rawKey, dir_.file("pictavo"), true, {}};
  // A version without " v" is read the same way, and the install goes through to returning false.
  EXPECT_FALSE(NewVersionChecker("3.0.1", dialogs, launcher_, settings).CheckForUpdates());
  dialogs.waitForInfos(2);
  EXPECT_EQ(dir_.read("pictavo"), "new program from the release build");
}

TEST_F(UpdateTest, AFailedReplacementRollsBackOrSaysItCouldNot) {
  struct Case {
    std::string name;
    bool rollbackFails;
    std::string error;
    std::string programAfter;
  } cases[] = {
      {"rolled back", false, "Failed to install update:\n\nfailed to apply update: cannot place the new program", "old program"},
      {"roll-back fails too", true, "Failed to install update:\n\nfailed to rollback from bad update: cannot restore", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is written again for each case, since the previous case may have left it
    // missing.
    dir_.write("pictavo", "old program", 0755);
    // canonical needs the file to exist, so the path is taken before the update can remove it.
    std::string executable = std::filesystem::canonical(dir_.file("pictavo")).string();
    renameFile_ = [&](const std::string& from, const std::string& to) -> Status {
      // Placing the new program always fails. The second case also fails to restore the old copy,
      // which leaves the program's path empty and the old copy under ".pictavo.old".
      if (from.ends_with(".pictavo.new")) return fail("cannot place the new program");
      if (from.ends_with(".pictavo.old") && c.rollbackFails) return fail("cannot restore");
      return std::rename(from.c_str(), to.c_str()) == 0 ? ok() : fail("rename failed");
    };
    publish("new program", key_.sign("new program"));
    ScriptedDialogs dialogs(true);
    // A failed install returns true: the current process goes on.
    EXPECT_TRUE(checker(dialogs).CheckForUpdates());
    dialogs.waitForInfos(1);
    auto errors = dialogs.shown("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Pictavo|" + c.error);
    if (c.programAfter.empty()) {
      EXPECT_FALSE(std::filesystem::exists(executable)) << "the program on disk is gone; the old one waits as .old";
      EXPECT_EQ(dir_.read(".pictavo.old"), "old program");
    } else {
      EXPECT_EQ(dir_.read("pictavo"), c.programAfter);
    }
    EXPECT_TRUE(launcher_.started.empty());
  }
}

}  // namespace
}  // namespace pictavo
