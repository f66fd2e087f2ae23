#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ferry {

// One entry as the central directory records it, checked against its local header.
struct ZipEntryLayout {
    std::string name;
    uint32_t centralHeaderOffset = 0;
    uint32_t localHeaderOffset = 0;
    uint64_t dataStart = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t dosDate = 0;  // date in the high half, as minizip reports it
    uint16_t internalAttribs = 0;
    uint32_t externalAttribs = 0;
};

// Reads an archive's end record, central directory and local headers itself, before minizip is
// trusted with it, and refuses (naming the archive, the entry and the reason) what this system
// cannot handle soundly or what minizip would read wrongly: Zip64 records of any kind, several
// disks, counts that disagree, central entries that disagree with their local headers, overlap
// each other or the central directory, or share a local header, empty names and names with NUL or
// control characters (which would garble a manifest), compression other than stored and deflated,
// and encryption. Returns the entries in directory order.
std::vector<ZipEntryLayout> CheckZipStructure(const std::string& path);

// The central directory alone, with the same checks of the end record and of each central
// record, but no local header read: dataStart stays 0. For what only the directory tells.
std::vector<ZipEntryLayout> ReadZipDirectory(const std::string& path);

// True when the file has a Zip64 end-of-central-directory locator (disk 0 of 1) pointing to a
// Zip64 end record; false for a classic archive or a file that cannot be read.
bool IsZip64File(const char* path);

// The name of a zip compression method, for messages: "LZMA", "bzip2", ...
std::string CompressionMethodName(uint16_t method);

}  // namespace Ferry
