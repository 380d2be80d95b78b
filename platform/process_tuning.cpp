#include "platform/process_tuning.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__) || defined(__APPLE__)
#include <sys/resource.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pictavo {

void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 64 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 128 * kMiB);
  // Two heaps for all threads, not eight per processor: a batch's hundred threads each free into
  // a heap of their own, and every such heap keeps what it cannot give back. Served with the page
  // open, a batch of 10,000 tasks peaked at 147 MiB with the default and at 112 MiB with two, no
  // slower.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void runThisThreadInBackground() {
#if defined(__linux__)
  // On Linux a priority set for a thread id is that thread's alone.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#elif defined(__APPLE__)
  (void)::setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG);
#endif
}

void runThisThreadWhenIdle() {
#if defined(__linux__) && defined(SCHED_IDLE)
  sched_param none{};
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0) return;
#endif
  runThisThreadInBackground();
}

}  // namespace pictavo
