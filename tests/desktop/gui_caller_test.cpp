#include "shell/gui_caller.h"

#include <QEventLoop>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pictavo {
namespace {

TEST(GuiCallerTest, WorkerCallRunsOnTheGuiThreadAndReturnsItsResult) {
  GuiCaller gui;
  QThread* guiThread = QThread::currentThread();
  QEventLoop loop;
  QThread* ranOn = nullptr;
  int answer = 0;
  std::thread worker([&] {
    answer = gui.call<int>(
        [&] {
          ranOn = QThread::currentThread();
          return 42;
        },
        -1);
    QMetaObject::invokeMethod(&loop, [&] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();  // the test's thread is the GUI thread here: it serves the worker's call
  worker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ranOn, guiThread);
}

TEST(GuiCallerTest, CallOnTheGuiThreadNeedsNoEventLoop) {
  GuiCaller gui;
  // No loop runs here: a call that queued itself would never come back.
  EXPECT_EQ(gui.call<int>([] { return 7; }, -1), 7);
}

TEST(GuiCallerTest, WaitingWorkerGetsTheFallbackWhenTheLoopHasEnded) {
  GuiCaller gui;
  std::atomic<bool> ran = false;
  int answer = 0;
  std::thread worker([&] {
    answer = gui.call<int>(
        [&] {
          ran = true;
          return 1;
        },
        -1);
  });
  // The call is queued, and no event loop will ever serve it.
  while (gui.waiting() == 0) std::this_thread::yield();
  gui.close();
  worker.join();
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(ran);
}

TEST(GuiCallerTest, WorkerIsTurnedAwayOnceClosed) {
  GuiCaller gui;
  gui.close();
  std::atomic<bool> ran = false;
  int answer = 0;
  std::thread worker([&] {
    answer = gui.call<int>(
        [&] {
          ran = true;
          return 1;
        },
        -1);
  });
  worker.join();
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(ran);
}

TEST(GuiCallerTest, DestroyingTheCallerReleasesAWaitingWorker) {
  auto gui = std::make_unique<GuiCaller>();
  std::atomic<bool> ran = false;
  int answer = 0;
  std::thread worker([&, caller = gui.get()] {
    answer = caller->call<int>(
        [&] {
          ran = true;
          return 1;
        },
        -1);
  });
  while (gui->waiting() == 0) std::this_thread::yield();
  gui.reset();
  worker.join();
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pictavo
