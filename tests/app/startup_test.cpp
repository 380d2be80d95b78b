#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/session_guard.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

// A shell that tells on standard error what the start-up asked of it, so a test that runs the whole
// start-up in a child process can read it back. Its event loop ends at once, or with `loopError`.
class ReportingShell final : public DesktopShell, Dialogs, Notifier, Pickers, WindowHost, WindowControls {
 public:
  explicit ReportingShell(std::string loopError = "", bool windowFails = false)
      : loopError_(std::move(loopError)), windowFails_(windowFails) {}
  // Runs inside the event loop, with the page's address and token.
  std::function<void(const std::string& origin, const std::string& token)> duringLoop;

  Dialogs& dialogs() override { return *this; }
  Notifier& notifier() override { return *this; }
  Pickers& pickers() override { return *this; }
  WindowHost& windowHost() override { return *this; }
  WindowControls& windowControls() override { return *this; }
  void setPageAddress(const std::string& origin, const std::string& token) override {
    std::fprintf(stderr, "PAGE %s token of %zu digits\n", origin.c_str(), token.size());
    origin_ = origin;
    token_ = token;
  }
  Status run() override {
    std::fprintf(stderr, "EVENT LOOP\n");
    if (duringLoop) duringLoop(origin_, token_);
    if (!loopError_.empty()) return fail(loopError_);
    return ok();
  }

  void showError(const std::string& title, const std::string& message) override {
    std::fprintf(stderr, "DIALOG <%s> <%s>\n", title.c_str(), message.c_str());
  }
  void showInfo(const std::string& title, const std::string& message) override {
    std::fprintf(stderr, "INFO <%s> <%s>\n", title.c_str(), message.c_str());
  }
  bool askYesNo(const std::string&, const std::string&) override { return false; }

  Result<bool> checkAuthorization() override {
    std::fprintf(stderr, "NOTIFICATIONS ASKED\n");
    return false;
  }
  Result<bool> requestAuthorization() override {
    std::fprintf(stderr, "NOTIFICATIONS REQUESTED\n");
    return true;
  }
  Status post(const std::string&, const std::string&, const std::string&, const std::string&) override { return ok(); }

  Result<std::string> chooseDirectory() override { return fail("no pickers"); }
  Result<std::string> chooseTextFile() override { return fail("no pickers"); }
  Result<std::string> chooseImageFile() override { return fail("no pickers"); }
  Result<std::vector<std::string>> chooseImageFiles() override { return fail("no pickers"); }

  bool createWindow(const WindowOptions& o) override {
    std::fprintf(stderr, "WINDOW %dx%d min %dx%d at %s\n", o.width, o.height, o.minWidth, o.minHeight, o.startURL.c_str());
    return !windowFails_;
  }
  void on(Event, std::function<void()>) override {}
  bool isMinimised() override { return false; }
  bool isMaximised() override { return false; }
  std::pair<int, int> position() override { return {0, 0}; }
  std::pair<int, int> size() override { return {0, 0}; }
  void setPosition(int, int) override {}

  void minimise() override {}
  void toggleMaximise() override {}
  void close() override {}
  std::string platform() override { return "linux"; }
  void startDrag() override {}

 private:
  std::string loopError_;
  bool windowFails_;
  std::string origin_, token_;
};

// Every "Service.Method" the page's sources call, in the forms the page writes its calls in:
// call('Service', 'Method') and ['Service', 'Method']; a constant (const SERVICE = 'Window') then
// call(SERVICE, 'Method'); records { service: 'Service', method: 'Method' }; and helpers whose first
// parameter is the method, called with a literal, in a file that calls call('Service', method).
std::set<std::string> pageCalls(const std::string& root) {
  // An upper-camel name with a lower-case letter somewhere: not "KB" or "IMAGE_ASPECT_RATIO_SQUARE".
  static const std::string name = R"(['"]([A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*)['"])";
  static const std::regex pair(name + R"(\s*,\s*)" + name);
  static const std::regex constant(R"((?:const|let)\s+([A-Za-z_]\w*)\s*=\s*)" + name);
  static const std::regex record(R"(service:\s*)" + name + R"(\s*,\s*method:\s*)" + name);
  static const std::regex byVariable(name + R"(\s*,\s*method\b)");
  static const std::regex helper(R"(([A-Za-z_]\w*)\s*(?:=\s*async\s*)?(?:<[^>()]*>)?\s*\(\s*method\s*:\s*string)");
  std::set<std::string> calls;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || !(file.ends_with(".ts") || file.ends_with(".tsx"))) continue;
    if (file.find(".test.") != std::string::npos || file.starts_with("test")) continue;  // fakes and cases
    std::ifstream in(entry.path());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    auto each = [&](const std::regex& re, auto&& use) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) use(*it);
    };
    // Two names amid a longer list of strings (key names, say) are no call.
    auto inLongerList = [&](const std::smatch& m) {
      constexpr const char* kSpace = " \t\r\n";
      auto start = static_cast<std::size_t>(m.position(0));
      std::size_t before = start == 0 ? std::string::npos : text.find_last_not_of(kSpace, start - 1);
      if (before != std::string::npos && text[before] == ',') {
        std::size_t quote = before == 0 ? std::string::npos : text.find_last_not_of(kSpace, before - 1);
        if (quote != std::string::npos && (text[quote] == '\'' || text[quote] == '"')) return true;
      }
      std::size_t after = text.find_first_not_of(kSpace, start + static_cast<std::size_t>(m.length(0)));
      if (after == std::string::npos || text[after] != ',') return false;
      std::size_t next = text.find_first_not_of(kSpace, after + 1);
      return next != std::string::npos && (text[next] == '\'' || text[next] == '"');
    };
    each(pair, [&](const std::smatch& m) {
      if (!inLongerList(m)) calls.insert(m[1].str() + "." + m[2].str());
    });
    each(record, [&](const std::smatch& m) { calls.insert(m[1].str() + "." + m[2].str()); });
    each(constant, [&](const std::smatch& m) {
      std::regex use("\\b" + m[1].str() + R"(\s*,\s*)" + name);
      for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it)
        calls.insert(m[2].str() + "." + (*it)[1].str());
    });
    std::set<std::string> services;
    each(byVariable, [&](const std::smatch& m) { services.insert(m[1].str()); });
    if (services.empty()) continue;
    each(helper, [&](const std::smatch& m) {
      std::regex use("\\b" + m[1].str() + R"(\s*(?:<[^>()]*>)?\s*\(\s*)" + name);
      for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it)
        for (const auto& service : services) calls.insert(service + "." + (*it)[1].str());
    });
  }
  return calls;
}

// Asks the page's server about each call with a list-less argument, which a bound method refuses
// before running it: only a method that is not bound answers "unknown method".
void reportUnbound(const std::set<std::string>& calls, const std::string& origin, const std::string& token) {
  std::string unbound;
  for (const auto& call : calls) {
    HttpRequest request;
    request.method = "POST";
    request.url = origin + "/bridge/call";
    request.headers = {{"Content-Type", "application/json"}, {SessionGuard::kTokenHeader, token}};
    auto dot = call.find('.');
    request.body = nlohmann::json{{"service", call.substr(0, dot)}, {"method", call.substr(dot + 1)},
                                  {"args", nlohmann::json::object()}}
                       .dump();
    request.timeout = std::chrono::seconds(10);
    auto answer = HttpClient::shared().send(request);
    if (!answer || answer->status != 200) {
      unbound += " " + call + "(no answer)";
      continue;
    }
    auto reply = nlohmann::json::parse(answer->body, nullptr, false);
    if (!reply.is_object() || reply.value("error", "").starts_with("unknown method")) unbound += " " + call;
  }
  std::fprintf(stderr, "CHECKED %zu page calls, unbound:%s\n", calls.size(), unbound.empty() ? " none" : unbound.c_str());
}

// A working folder with a settings file, and HOME, the configuration folder and TMPDIR inside it.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest()
      : cwd_(dir_.path()),
        home_("HOME", dir_.file("home")),
        xdg_("XDG_CONFIG_HOME", dir_.file("config")),
        tmp_("TMPDIR", dir_.path()),
        apiURL_("PICTAVO_API_URL", "http://127.0.0.1:1"),
        updateURL_("PICTAVO_UPDATE_URL", "http://127.0.0.1:1") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_TRUE(makeDirectories(dir_.file("home"), 0755));
    EXPECT_TRUE(makeDirectories(dir_.file("out"), 0755));
  }
  void settings(const std::string& extra = "") {
    dir_.write("pictavo.config", "api_key: k\noutput_directory: " + dir_.file("out") +
                                     "\nwindow_settings:\n  width: 900\n  height: 700\n  x: -1\n  y: -1\n" + extra);
  }

  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
  testing::ScopedEnv home_, xdg_, tmp_, apiURL_, updateURL_;
};

TEST_F(StartupTest, ANormalRunLoadsDotEnvOpensTheWindowAndEndsWithStatus0) {
  settings();
  dir_.write(".env", "PICTAVO_PROXY=\n");
  ReportingShell shell;
  EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(0),
              "Loaded environment variables from .env file(.|\n)*"
              "NOTIFICATIONS ASKED\nNOTIFICATIONS REQUESTED(.|\n)*"
              "PAGE http://127.0.0.1:[0-9]+ token of 64 digits(.|\n)*"
              "WINDOW 900x700 min 680x660 at /(.|\n)*"
              "Output Directory: [^\n]*/out\n(.|\n)*EVENT LOOP");
}

TEST_F(StartupTest, WithoutDotEnvTheStartGoesOn) {
  settings();
  ReportingShell shell;
  EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(0),
              "No .env file found or error loading it: open .env: no such file or directory "
              "\\(this is OK if not using .env\\)(.|\n)*EVENT LOOP");
}

TEST_F(StartupTest, EveryMethodThePageCallsIsBound) {
  std::set<std::string> calls = pageCalls(std::string(PICTAVO_SOURCE_DIR) + "/frontend/src");
  // The scanner itself: each form the page writes a call in is found.
  for (const char* known : {"TitleService.GetVersion", "Window.Minimise", "FileService.GetMediaWithDynamicURLs",
                            "LLMService.ProcessPromptGenerationTasks", "ImageGenerationService.CancelImageGeneration",
                            "FileService.OpenMultipleImageFilePicker", "LLMService.GetProxyURL",
                            "LLMService.UpdateConcurrentReqs", "VideoGenerationService.Initialize"})
    EXPECT_TRUE(calls.contains(known)) << known;
  ASSERT_GT(calls.size(), 40u);
  settings();
  ReportingShell shell;
  shell.duringLoop = [&](const std::string& origin, const std::string& token) { reportUnbound(calls, origin, token); };
  EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(0),
              "EVENT LOOP\nCHECKED [0-9]+ page calls, unbound: none\n");
}

TEST_F(StartupTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  settings();
  const std::string oldStamp = "0123456789abcdef";
  auto makeOld = [](const std::string& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  };
  dir_.write(".pictavo.config.tmp-" + oldStamp, "api_key: secret", 0600);
  makeOld(dir_.file(".pictavo.config.tmp-" + oldStamp));
  dir_.write("out/.result.png.tmp-" + oldStamp, "half an image");
  makeOld(dir_.file("out/.result.png.tmp-" + oldStamp));
  ReportingShell shell;
  EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(0),
              "Removed leftover temporary file: [^\n]*/\\.pictavo\\.config\\.tmp-0123456789abcdef\n(.|\n)*"
              "Removed leftover temporary file: [^\n]*/out/\\.result\\.png\\.tmp-0123456789abcdef\n(.|\n)*EVENT LOOP");
}

TEST_F(StartupTest, ADamagedJobHistoryIsMovedAsideTheUserToldAndTheStartGoesOn) {
  settings();
  dir_.write("pictavo.db", std::string(4096, 'x'));
  ReportingShell shell;
  shell.duringLoop = [&](const std::string&, const std::string&) {
    std::fprintf(stderr, "FRESH HISTORY %s\n", std::filesystem::file_size(dir_.file("pictavo.db")) > 0 ? "made" : "empty");
  };
  EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(0),
              "INFO <Job History Reset> <The job history could not be read, so a new one was started. The damaged "
              "file was kept as:\n\n[^\n]*/pictavo\\.db\\.corrupt-[0-9]{8}T[0-9]{6}Z>\n(.|\n)*EVENT LOOP\n"
              "FRESH HISTORY made");
}

TEST(LeftoverTemporaryFiles, OnlyOurOwnOldOnesDirectlyInTheFolderGo) {
  testing::TempDir dir;
  EXPECT_TRUE(makeDirectories(dir.file("inner"), 0755));
  struct Case {
    std::string file;
    bool old;
    std::string only;  // the one target whose copies may go, or any
    bool removed;
  } cases[] = {
      {".pictavo.config.tmp-0123456789abcdef", true, "pictavo.config", true},
      {".pictavo.config.tmp-0123456789abcdef", false, "pictavo.config", false},  // a writer may be busy with it
      {".pictavo.config.tmp-0123456789abcdef", true, "", true},
      {".other.tmp-0123456789abcdef", true, "pictavo.config", false},
      {".photo 1.png.tmp-00000000ffffffff", true, "", true},
      {".photo.png.tmp-0123456789ABCDEF", true, "", false},  // our names are lower-case hex
      {".photo.png.tmp-0123456789abcde", true, "", false},
      {"photo.png.tmp-0123456789abcdef", true, "", false},
      {".photo.png.tmp-0123456789abcdef.png", true, "", false},
      {"photo.png", true, "", false},
      {"inner/.photo.png.tmp-0123456789abcdef", true, "", false},  // only directly in the folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.old ? " (old)" : " (new)") + " for '" + c.only + "'");
    dir.write(c.file, "content", 0600);
    if (c.old)
      std::filesystem::last_write_time(dir.file(c.file),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::seconds(61));
    testing::LogCapture log;
    removeLeftoverTemporaryFiles(dir.path(), c.only);
    EXPECT_EQ(!std::filesystem::exists(dir.file(c.file)), c.removed);
    EXPECT_EQ(log.contains("Removed leftover temporary file: " + dir.file(c.file)), c.removed);
    std::filesystem::remove(dir.file(c.file));
  }
  // A link with our name is left alone, and so is what it points at.
  dir.write("target", "keep");
  std::filesystem::create_symlink(dir.file("target"), dir.file(".target.tmp-0123456789abcdef"));
  removeLeftoverTemporaryFiles(dir.path(), "", std::chrono::seconds(0));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".target.tmp-0123456789abcdef")));
  EXPECT_EQ(dir.read("target"), "keep");
}

TEST_F(StartupTest, FatalFailuresShowTheirDialogAndEndWithStatus1) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string loopError;
    std::string expected;  // a regular expression over standard error
    bool windowFails = false;
  } cases[] = {
      {"settings folder that cannot be made", [&] { dir_.write("config", "a file where the folder should be"); }, "",
       "Failed to initialize config: [^\n]+\n(.|\n)*FATAL ERROR: Configuration Error - Failed to initialize "
       "configuration manager:\n\n(.|\n)*DIALOG <Configuration Error> <Failed to initialize configuration manager:\n\n"},
      {"output folder that cannot be made",
       [&] {
         // The saved folder is missing, so the default under HOME is used, and "Pictures" is a file.
         dir_.write("pictavo.config", "api_key: k\noutput_directory: " + dir_.file("gone") + "\n");
         dir_.write("home/Pictures", "not a folder");
       },
       "",
       "Failed to initialize file service: [^\n]+\n(.|\n)*DIALOG <File Service Error> <Failed to initialize file "
       "service:\n\n[^>]+>\n$"},
      {"event loop that fails", [&] { settings(); }, "display connection lost",
       "EVENT LOOP\n(.|\n)*DIALOG <Application Error> <Application encountered an error:\n\ndisplay connection lost>"},
      {"window that cannot be created", [&] { settings(); }, "",
       "WINDOW [^\n]+\n(.|\n)*FATAL ERROR: Window Error - Failed to create the main window\\.\n(.|\n)*"
       "DIALOG <Window Error> <Failed to create the main window\\.>\n$",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ReportingShell shell(c.loopError, c.windowFails);
    EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(1), c.expected);
  }
}

}  // namespace
}  // namespace pictavo
