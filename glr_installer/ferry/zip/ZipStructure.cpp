#include "ferry/zip/ZipStructure.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ferry/base/FileUtils.h"

namespace Ferry {

namespace {

const uint32_t ZIP64_LOCATOR_MAGIC = 0x07064b50;
const uint32_t ZIP64_END_MAGIC = 0x06064b50;
const off_t END_OF_CENTRAL_DIR_SIZE = 22;
const size_t ZIP64_LOCATOR_SIZE = 20;

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

}  // namespace

bool IsZip64File(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    StdioFileHolder file(f);
    if (fseeko(f, 0, SEEK_END) != 0)
        return false;
    off_t size = ftello(f);
    // Same window as minizip: the locator sits just before the end record and its comment.
    const off_t maxBack = 0xFFFF + END_OF_CENTRAL_DIR_SIZE + off_t(ZIP64_LOCATOR_SIZE);
    off_t tailStart = size > maxBack ? size - maxBack : 0;
    std::vector<uint8_t> tail(size_t(size - tailStart));
    if (tail.size() < ZIP64_LOCATOR_SIZE || fseeko(f, tailStart, SEEK_SET) != 0 ||
        fread(tail.data(), tail.size(), 1, f) != 1)
        return false;
    for (size_t i = tail.size() - ZIP64_LOCATOR_SIZE + 1; i-- > 0;) {
        const uint8_t* locator = tail.data() + i;
        if (Get32(locator) != ZIP64_LOCATOR_MAGIC)
            continue;
        if (Get32(locator + 4) != 0 || Get32(locator + 16) != 1)
            return false;
        uint64_t endRecordOffset = Get64(locator + 8);
        uint8_t magic[4];
        if (endRecordOffset > uint64_t(size) || fseeko(f, off_t(endRecordOffset), SEEK_SET) != 0 ||
            fread(magic, sizeof(magic), 1, f) != 1)
            return false;
        return Get32(magic) == ZIP64_END_MAGIC;
    }
    return false;
}

}  // namespace Ferry
