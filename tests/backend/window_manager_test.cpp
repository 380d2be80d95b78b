/*
 * Tests WindowManager, which opens the main window with saved geometry and writes geometry changes
 * back to ConfigManager. FakeWindow records the options it is created with and keeps event
 * handlers by event. Its state fields are set by the test, and it counts the moves the manager
 * makes. Events fire synchronously. A writer thread waits on the ManualClock, so writes happen
 * only after the clock advances by kSaveDelay, on flush, on Closing, or when the manager is
 * destroyed.
 */
#include "backend/window_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "backend/config_manager.h"
#include "support/test_support.h"

namespace pictavo {
namespace {

class FakeWindow final : public WindowHost {
 public:
  // Keeps the options so tests can check size, minimum size, title and whether the window starts
  // maximised.
  bool createWindow(const WindowOptions& o) override {
    options = o;
    return true;
  }
  void on(Event event, std::function<void()> handler) override { handlers[event].push_back(std::move(handler)); }
  bool isMinimised() override { return minimised; }
  bool isMaximised() override { return maximised; }
  std::pair<int, int> position() override { return pos; }
  std::pair<int, int> size() override { return dims; }
  // The count of moves shows whether the manager restored a position, and how many times.
  void setPosition(int x, int y) override {
    pos = {x, y};
    ++moves;
  }
  void fire(Event event) {
    // Handlers run in the order they were registered, on the caller's thread.
    for (auto& h : handlers[event]) h();
  }

  WindowOptions options;
  std::map<Event, std::vector<std::function<void()>>> handlers;
  bool minimised = false, maximised = false;
  std::pair<int, int> pos{0, 0}, dims{0, 0};
  int moves = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  // dir_ is declared before home_ and config_, so the folder exists before HOME points at it and
  // before the config file is opened there.
  WindowTest() : home_("HOME", dir_.path()), config_(std::move(ConfigManager::NewAt(dir_.file("pictavo.config")).value())) {}
  void saved(WindowSettings s) { ASSERT_TRUE(config_->UpdateWindowSettings(s)); }

  // The writes actually made: each is logged just before it.
  static std::size_t writes(const testing::LogCapture& log) {
    // Counts the lines logged just before writes, because stored values alone cannot show two
    // identical writes.
    auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Saving window settings:");
    }));
  }

  // The writer runs on its own thread; waits (with a generous bound) until the stored geometry is `want`.
  WindowSettings storedOnceItIs(const WindowSettings& want) {
    // Polls until the writer thread has stored the wanted geometry or twenty seconds pass. It
    // returns whatever is stored, so a failing assertion shows the actual value.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    WindowSettings stored = config_->GetWindowSettings();
    while (stored != want && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
      stored = config_->GetWindowSettings();
    }
    return stored;
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_;
  std::unique_ptr<ConfigManager> config_;
  // Time stands still unless a test moves it, so the writer's delay never runs out on its own.
  testing::ManualClock clock_;
  FakeWindow window_;
};

TEST_F(WindowTest, SavedGeometryDecidesStartAndRestore) {
  struct Case {
    WindowSettings saved;
    bool maximisedStart;
    bool restored;
  } cases[] = {
      {{-1, -1, 1200, 800, false}, false, false},  // first start
      {{100, 200, 1000, 700, false}, false, true},
      {{6000, 100, 1000, 700, false}, false, false},
      {{100, 200, 1000, 700, true}, true, false},
  };
  // Each case uses a fresh window and manager with the saved settings X, Y, Width, Height and
  // Maximised. The saved size always becomes the requested size, and the minimum stays 680 by 660.
  for (const auto& c : cases) {
    FakeWindow window;
    saved(c.saved);
    WindowManager manager(*config_, window, clock_);
    ASSERT_TRUE(manager.CreateMainWindow());
    EXPECT_EQ(window.options.width, c.saved.Width);
    EXPECT_EQ(window.options.height, c.saved.Height);
    EXPECT_EQ(window.options.minWidth, 680);
    EXPECT_EQ(window.options.minHeight, 660);
    EXPECT_EQ(window.options.title, "Pictavo");
    EXPECT_EQ(window.options.startMaximized, c.maximisedStart);
    // The position is applied only once the runtime is ready, and only for a normal saved window
    // at a usable position. The first start at (-1, -1), an X of 6000 and a maximised start all
    // leave the window where it is.
    window.fire(WindowHost::Event::RuntimeReady);
    EXPECT_EQ(window.moves, c.restored ? 1 : 0);
    if (c.restored) {
      EXPECT_EQ(window.pos, (std::pair<int, int>{static_cast<int>(c.saved.X), static_cast<int>(c.saved.Y)}));
    }
  }
}

TEST_F(WindowTest, MaximisingKeepsThePreviousGeometryAndMinimisingWritesNothing) {
  saved({100, 200, 1000, 700, false});
  WindowManager manager(*config_, window_, clock_);
  ASSERT_TRUE(manager.CreateMainWindow());
  window_.maximised = true;
  window_.pos = {0, 0};
  window_.dims = {1920, 1080};
  // On maximising, the stored geometry stays at the last normal one and only the maximised flag
  // turns true, so unmaximising can return to it.
  window_.fire(WindowHost::Event::Maximise);
  manager.flush();
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{100, 200, 1000, 700, true}));

  window_.maximised = false;
  window_.pos = {120, 220};
  window_.dims = {1010, 710};
  window_.fire(WindowHost::Event::UnMaximise);
  manager.flush();
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{120, 220, 1010, 710, false}));

  window_.minimised = true;
  window_.pos = {0, 5};
  // Geometry read while minimised is not stored.
  window_.fire(WindowHost::Event::DidMove);
  manager.flush();
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{120, 220, 1010, 710, false}));

  window_.minimised = false;
  window_.dims = {50, 40};
  window_.fire(WindowHost::Event::DidResize);
  manager.flush();
  // The pending position (0, 5) from the earlier move is kept, and the 50 by 40 size is raised to
  // the window minimum of 680 by 660.
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{0, 5, 680, 660, false})) << "sizes below 100 are clamped";
}

TEST_F(WindowTest, MaximisingRightAfterAMoveKeepsTheMoveNotYetWritten) {
  saved({100, 200, 1000, 700, false});
  WindowManager manager(*config_, window_, clock_);
  ASSERT_TRUE(manager.CreateMainWindow());
  window_.pos = {300, 400};
  window_.dims = {1100, 750};
  window_.fire(WindowHost::Event::DidMove);
  window_.maximised = true;
  window_.pos = {0, 0};
  window_.dims = {1920, 1080};
  // Maximising before the writer runs still keeps the moved geometry (300, 400, 1100, 750) as the
  // normal one to return to.
  window_.fire(WindowHost::Event::Maximise);
  manager.flush();
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{300, 400, 1100, 750, true}));
}

TEST_F(WindowTest, ADragIsWrittenOnceItSettlesAndClosingWritesWhatIsLeft) {
  saved({100, 200, 1000, 700, false});
  testing::LogCapture log;
  WindowManager manager(*config_, window_, clock_);
  ASSERT_TRUE(manager.CreateMainWindow());
  for (int i = 1; i <= 100; ++i) {
    window_.pos = {100 + i, 200 + i};
    window_.fire(WindowHost::Event::DidMove);
  }
  window_.dims = {1040, 720};
  window_.fire(WindowHost::Event::DidResize);
  // The writer holds back while the events keep coming.
  clock_.waitForSleepCalls(1);
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{100, 200, 1000, 700, false}));
  EXPECT_EQ(writes(log), 0u);

  // Advancing by exactly the delay releases one write of the last geometry, (200, 300) and 1040 by
  // 720. That single write stands for 101 events.
  clock_.advance(WindowManager::kSaveDelay);
  EXPECT_EQ(storedOnceItIs({200, 300, 1040, 720, false}), (WindowSettings{200, 300, 1040, 720, false}));
  EXPECT_EQ(writes(log), 1u);

  // A last move, then the window closes before the delay is over: it is written all the same.
  window_.pos = {250, 350};
  window_.fire(WindowHost::Event::DidMove);
  // Closing writes the pending geometry at once, so it is stored before fire returns.
  window_.fire(WindowHost::Event::Closing);
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{250, 350, 1040, 720, false}));
  EXPECT_EQ(writes(log), 2u);
}

TEST_F(WindowTest, EventsLeftPendingAreWrittenWhenTheManagerGoes) {
  saved({100, 200, 1000, 700, false});
  {
    WindowManager manager(*config_, window_, clock_);
    ASSERT_TRUE(manager.CreateMainWindow());
    window_.pos = {10, 20};
    window_.dims = {900, 800};
    window_.fire(WindowHost::Event::DidResize);
  }
  // The manager's destructor writes what was still pending.
  EXPECT_EQ(config_->GetWindowSettings(), (WindowSettings{10, 20, 900, 800, false}));
}

}  // namespace
}  // namespace pictavo
