#pragma once
// The allocator's tuning, and handing memory back to the system after a burst.
//
// glibc gives busy threads malloc arenas of their own and keeps what they free for reuse, so a
// burst of short connections left hundreds of megabytes held in a hundred arenas long after it
// was over. The arenas are capped at start-up, and the trimmer (one thread, "memTrim") gives the
// free pages of every arena back once the releases have paused for a second: it wakes only when
// something was released, so an idle server pays nothing, and a steady churn is trimmed at most
// every few seconds. One trim walks every arena once (a few milliseconds for a large heap).

namespace qv {

// Caps the malloc arenas; keeps transfer-sized blocks (replies of up to a few MiB) in the heap
// for reuse instead of mapping and unmapping them for every message, and returns freed memory to
// the system beyond 16 MiB only. Gives threads a smaller stack. Called once, before any thread
// starts.
void tuneAllocator();

// Notes that a sizeable amount of memory was just freed (a connection or a device went away).
void noteMemoryReleased();

// Starts and stops the trimmer thread; stop joins it. Without it running, notes are only kept.
bool startMemoryTrimmer();
void stopMemoryTrimmer();

}  // namespace qv
