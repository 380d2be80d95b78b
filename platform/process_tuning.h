#pragma once
// How the process shares the machine: how its allocator keeps freed memory, and which of its
// threads give way to others.

namespace pictavo {

// A listing of a large library (100,000 files) builds tens of megabytes of records and text on
// every call. By default the allocator gives such blocks back to the system as soon as they are
// freed, and the next listing faults every page in again, which costs more than building the
// records. After this, blocks of up to 64 MiB come from the heap, and up to 128 MiB of freed heap
// is kept for reuse, in at most two heaps shared by all threads. Call it once, first thing in main,
// before any thread starts; it does nothing where the allocator is not glibc's.
void keepFreedMemoryForReuse();

// The calling thread runs at background priority: it gives way to the window, the page's server
// and other programs (an index catching up must not slow the first screen). Nothing where the
// system has no such priority.
void runThisThreadInBackground();

// Stronger still: the calling thread runs only when the processors have nothing else to do (Linux's
// idle scheduling class, as desktop search indexers use), so work that can wait never takes a share
// from the window or the page while they start. Background priority where that class is refused
// or missing.
void runThisThreadWhenIdle();

}  // namespace pictavo
