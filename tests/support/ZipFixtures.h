#pragma once

// Test archives made by real tools (Info-ZIP zip, Python's zipfile, minizip itself), and
// independent views of archives and hashes for checking what the system writes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One entry for Python's zipfile. `options` is a Python dict body applied to the ZipInfo before
// writing, e.g. "'compress_type': 0, 'create_system': 0"; the extra key 'central_method' rewrites
// the method in the central directory only, and 'level' sets the compression level.
struct PyZipEntry {
    std::string name;
    std::string data;
    std::string options;
};

struct PyZipOptions {
    bool streamed = false;          // through an unseekable stream: data descriptors
    bool zip64 = false;             // with the Zip64 end record and locator
    bool reverseDirectory = false;  // central directory in reverse order of the entries
};
void MakePythonZip(const std::string& path, const std::vector<PyZipEntry>& entries,
                   const PyZipOptions& options = PyZipOptions());

// Writes the files below a fresh directory in `workDir` and runs Info-ZIP `zip ARGS archive
// NAMES` there (`streamed`: to a pipe, which makes zip write data descriptors). Names ending in
// '/' are made as directories.
void MakeInfoZip(const std::string& workDir, const std::string& archivePath,
                 const std::vector<std::pair<std::string, std::string>>& files, const std::string& zipArgs,
                 bool streamed = false);

// One entry written through minizip's own public API.
struct MinizipEntry {
    std::string name;
    std::string data;
    int method = 8;
    int level = -1;
    uint32_t dosDate = 0x52A3634B;
    uint16_t internalAttribs = 0;
    uint32_t externalAttribs = 0;
    std::string extraLocal;
    std::string extraGlobal;
    std::string comment;
    unsigned flagBase = 0;
};
// An entry with the defaults above but for its name, contents, method and level.
MinizipEntry MinizipEntryOf(const std::string& name, const std::string& data, int method = 8, int level = -1);
void MakeMinizipZip(const std::string& path, const std::vector<MinizipEntry>& entries);

// One entry as Python's zipfile reads it from the central directory.
struct ZipEntryView {
    std::string name;
    int method;
    int flags;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    int internalAttribs;
    uint32_t externalAttribs;
    uint32_t dosDate;
    int madeBy;
    int versionNeeded;
    int extraLength;
    uint32_t headerOffset;
    std::string contents;
};
std::vector<ZipEntryView> ReadZipWithPython(const std::string& path);

// hashlib.blake2s of a text, as 64 hex digits.
std::string PythonBlake2sHex(const std::string& data);

// Exit code of `unzip -tq`.
int UnzipTestExitCode(const std::string& path);

void FlipByte(const std::string& path, uint64_t offset);
std::string Hex(const std::string& data);

}  // namespace testing_support

namespace testing_support {

// `data` (at least 4 bytes) with its last 4 bytes chosen so that its CRC-32 is `wanted`: other
// contents that a CRC alone cannot tell from the original.
std::string WithCrc32(std::string data, uint32_t wanted);

}  // namespace testing_support
