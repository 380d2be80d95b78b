#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/files.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

// A shell that tells on standard error what the start-up asked of it, so a test that runs the whole
// start-up in a child process can read it back. Its event loop ends at once, or with `loopError`.
class ReportingShell final : public DesktopShell, Dialogs, Notifier, Pickers, WindowHost, WindowControls {
 public:
  explicit ReportingShell(std::string loopError = "") : loopError_(std::move(loopError)) {}

  Dialogs& dialogs() override { return *this; }
  Notifier& notifier() override { return *this; }
  Pickers& pickers() override { return *this; }
  WindowHost& windowHost() override { return *this; }
  WindowControls& windowControls() override { return *this; }
  void setPageAddress(const std::string& origin, const std::string& token) override {
    std::fprintf(stderr, "PAGE %s token of %zu digits\n", origin.c_str(), token.size());
  }
  Status run() override {
    std::fprintf(stderr, "EVENT LOOP\n");
    if (!loopError_.empty()) return fail(loopError_);
    return ok();
  }

  void showError(const std::string& title, const std::string& message) override {
    std::fprintf(stderr, "DIALOG <%s> <%s>\n", title.c_str(), message.c_str());
  }
  void showInfo(const std::string&, const std::string&) override {}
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
    return true;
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
};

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

TEST_F(StartupTest, FatalFailuresShowTheirDialogAndEndWithStatus1) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string loopError;
    std::string expected;  // a regular expression over standard error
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ReportingShell shell(c.loopError);
    EXPECT_EXIT(runApplication(shell, nullptr), ::testing::ExitedWithCode(1), c.expected);
  }
}

}  // namespace
}  // namespace pictavo
