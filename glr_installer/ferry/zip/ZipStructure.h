#pragma once

namespace Ferry {

// True when the file has a Zip64 end-of-central-directory locator (disk 0 of 1) pointing to a
// Zip64 end record; false for a classic archive or a file that cannot be read. Made on the file
// itself: minizip's own Zip64 reading is not to be trusted.
bool IsZip64File(const char* path);

}  // namespace Ferry
