#pragma once
// Runs work on the GUI thread for callers on any thread and hands back its result. Bound calls from
// the page arrive on server worker threads, while widgets may only be touched on the GUI thread.
//
// A caller on the GUI thread runs the work directly. Any other caller queues it and waits, which
// only ends once the GUI thread processes its events; after the event loop has ended nobody would,
// so `close()` answers everything still queued with the caller's fallback and turns later callers
// away at once. Without that, a worker stuck here would block shutdown when it is joined.
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pictavo {

class GuiCaller {
 public:
  // Binds to the calling thread, which must be the GUI thread.
  GuiCaller() : context_(std::make_unique<QObject>()), waiting_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  ~GuiCaller() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    // Drops what is still queued; its waiters see a broken promise and take their fallback.
    context_.reset();
  }

  GuiCaller(const GuiCaller&) = delete;
  GuiCaller& operator=(const GuiCaller&) = delete;

  bool onGuiThread() const { return QThread::currentThread() == context_->thread(); }

  // Runs `work` on the GUI thread and returns its result, or `fallback` once the caller is closed.
  template <class R, class F>
  R call(F work, R fallback) {
    static_assert(std::is_convertible_v<std::invoke_result_t<F&>, R>);
    if (onGuiThread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    {
      // Checking and queueing under one lock: `close()` then either sees this call in the queue
      // and answers it, or this call sees the caller closed.
      std::lock_guard lock(mutex_);
      if (closed_) return fallback;
      QMetaObject::invokeMethod(
          context_.get(),
          // The queued work alone owns the promise: dropping it unqueued breaks the promise.
          [this, promise = std::move(promise), work = std::move(work), fallback]() mutable {
            if (closed_)
              promise->set_value(std::move(fallback));
            else
              promise->set_value(work());
          },
          Qt::QueuedConnection);
      ++*waiting_;
    }
    // Shared, since the caller may be gone by the time this waiter leaves.
    struct Leave {
      std::shared_ptr<std::atomic<std::size_t>> count;
      ~Leave() { --*count; }
    } leave{waiting_};
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fallback;
    }
  }

  // The same for work without a result.
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
  void call(F work) {
    (void)call<bool>(
        [work = std::move(work)]() mutable {
          work();
          return true;
        },
        false);
  }

  // Called on the GUI thread once its event loop has ended.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    QCoreApplication::sendPostedEvents(context_.get(), QEvent::MetaCall);
  }

  // How many callers are waiting for the GUI thread right now.
  std::size_t waiting() const { return *waiting_; }

 private:
  std::unique_ptr<QObject> context_;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

}  // namespace pictavo
