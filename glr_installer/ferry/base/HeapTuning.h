#pragma once

namespace Ferry {

// Sends buffers of 4 MiB and more straight back to the system when freed. glibc otherwise raises
// its mapping threshold to the size of every mapped block freed, so after the first download
// answers every later one comes from the heap, whose freed pages stay resident: an update's peak
// stood about half again above the most it ever held at once. Called first thing in main.
void KeepBigBuffersOutOfTheHeap();

}  // namespace Ferry
