#include "backend/batch_runner.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace pictavo {

void runBounded(std::size_t count, std::size_t concurrency, std::stop_token stop,
                const std::function<void(std::size_t)>& work) {
  std::size_t workers = std::min(count, std::max<std::size_t>(concurrency, 1));
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (;;) {
      // A worker whose turn comes after cancellation does no work.
      if (stop.stop_requested()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      work(i);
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
                        run();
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
