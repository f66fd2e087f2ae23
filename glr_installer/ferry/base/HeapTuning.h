#pragma once

namespace Ferry {

// Keeps what the program frees from staying resident. Called first thing in main, before any
// thread starts: the arena limit holds only for arenas made after it. Buffers of 2 MiB and more go
// straight back to the system when freed: glibc otherwise raises its mapping threshold to the size
// of every mapped block freed, and later downloads land on the heap, whose freed pages stay
// resident. And every thread allocates from the one heap: an arena per analysis and check thread
// kept a megabyte or two each of what it had freed.
void TuneHeapForSmallFootprint();

// Hands the free pages inside the heap back to the system. Between phases: what an earlier
// phase freed stays resident otherwise, and the next phase's peak comes on top of it.
void ReturnFreedMemory();

}  // namespace Ferry
