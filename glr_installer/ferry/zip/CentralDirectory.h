#pragma once

#include <cstdint>
#include <vector>

namespace Ferry {

// Attributes of an entry that its local header does not carry.
struct FileAttribInfo {
    uint32_t offset;  // of the local header
    uint32_t externalAttribs;
    uint16_t internalAttribs;
};

// Turns a file of local entries laid back to back from offset 0 into a zip archive by appending
// a central directory and an end record; `attribs` supplies the attributes by header offset.
// A file that is not such a sequence is refused and left as it was.
void minizipAddCentralDirectory(const char* path, std::vector<FileAttribInfo> attribs);

}  // namespace Ferry
