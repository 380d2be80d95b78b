#include "backend/batch_runner.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/bounded_text.h"
#include "platform/log.h"

namespace pictavo {

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return boundedText(caught.what());
  } catch (...) {
    return "unknown exception";
  }
}

void runBounded(std::size_t count, std::size_t concurrency, std::stop_token stop,
                const std::function<void(std::size_t)>& work,
                const std::function<void(std::size_t, const std::string&)>& failed) {
  std::size_t workers = std::min(count, std::max<std::size_t>(concurrency, 1));
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (;;) {
      // A worker whose turn comes after cancellation does no work.
      if (stop.stop_requested()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        std::string text = exceptionText(std::current_exception());
        logPrintf("worker: task %d threw: %s", i, text);
        try {
          failed(i, text);
        } catch (...) {
          logPrintf("worker: task %d could not be marked failed: %s", i, exceptionText(std::current_exception()));
        }
      }
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(loop);
}

JobThreads::~JobThreads() { waitAll(); }

void JobThreads::start(std::function<void()> run) {
  std::vector<std::jthread> finished;
  std::lock_guard lock(mutex_);
  // Forget coordinators that have ended; their threads are joined as `finished` goes out of scope.
  std::erase_if(threads_, [&](Entry& e) {
    if (!*e.done) return false;
    finished.push_back(std::move(e.thread));
    return true;
  });
  auto done = std::make_shared<bool>(false);
  // `done` is written by the thread at its very end and read under mutex_ by start(); an atomic
  // flag would do as well, but the write happens under the same mutex below.
  threads_.push_back({std::jthread([this, run = std::move(run), done] {
                        try {
                          run();
                        } catch (...) {
                          logPrintf("job thread ended by an exception: %s", exceptionText(std::current_exception()));
                        }
                        std::lock_guard inner(mutex_);
                        *done = true;
                      }),
                      done});
}

void JobThreads::waitAll() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
  }
  all.clear();  // joins
}

}  // namespace pictavo
