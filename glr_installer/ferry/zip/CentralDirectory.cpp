#include "ferry/zip/CentralDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

void minizipAddCentralDirectory(const char* path, std::vector<FileAttribInfo> attribs) {
    std::stable_sort(attribs.begin(), attribs.end(),
                     [](const FileAttribInfo& a, const FileAttribInfo& b) { return a.offset < b.offset; });
    StdioFileHolder f(path, "r+b");
    fseeko(f, 0, SEEK_END);
    uint64_t fileSize = uint64_t(ftello(f));
    fseeko(f, 0, SEEK_SET);
    if (fileSize > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", path,
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);

    std::vector<uint8_t> centralDir;
    uint64_t entryCount = 0;
    size_t attribIndex = 0;
    while (true) {
        ZipLocalHeader lh;
        if (fread(&lh, sizeof(lh), 1, f) != 1)
            break;
        uint32_t headerOffset = uint32_t(ftello(f) - off_t(sizeof(lh)));
        if (lh.magic != ZIP_LOCAL_HEADER_MAGIC)
            g_logger->errorf(lcFailure, "File %s has no local header at offset %u: signature 0x%08x instead of 0x%08x",
                             path, headerOffset, lh.magic, ZIP_LOCAL_HEADER_MAGIC);
        std::string filename(lh.filenameLen, '\0');
        if (lh.filenameLen > 0 && fread(&filename[0], lh.filenameLen, 1, f) != 1)
            g_logger->errorf(lcFailure, "File %s ends inside the name of the entry at offset %u", path, headerOffset);
        // Downloaded entries carry no extra field: one here means the bytes are not what was asked.
        if (lh.extraLen != 0)
            g_logger->errorf(lcFailure,
                             "File %s has an extra field of %u bytes in entry %s at offset %u (not supported)", path,
                             unsigned(lh.extraLen), filename.c_str(), headerOffset);
        // A header whose data runs past the end would give a directory pointing outside the file.
        uint64_t dataEnd = uint64_t(headerOffset) + sizeof(lh) + lh.filenameLen + lh.compSize;
        if (dataEnd > fileSize)
            g_logger->errorf(lcFailure, "File %s ends inside the data of %s at offset %u", path, filename.c_str(),
                             headerOffset);

        while (attribIndex < attribs.size() && attribs[attribIndex].offset < headerOffset) attribIndex++;
        uint16_t internalAttribs = 0;
        uint32_t externalAttribs = 0;
        if (attribIndex < attribs.size() && attribs[attribIndex].offset == headerOffset) {
            externalAttribs = attribs[attribIndex].externalAttribs;
            internalAttribs = attribs[attribIndex].internalAttribs;
        }
        ZipCentralHeader ch = CentralHeaderOf(lh, internalAttribs, externalAttribs, headerOffset);
        const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&ch);
        centralDir.insert(centralDir.end(), headerBytes, headerBytes + sizeof(ch));
        centralDir.insert(centralDir.end(), filename.begin(), filename.end());
        entryCount++;
        if (fseeko(f, off_t(dataEnd), SEEK_SET) != 0)
            g_logger->errorf(lcFailure, "Failed to seek in %s to offset %llu (%s)", path, (unsigned long long)dataEnd,
                             SystemErrorText(errno).c_str());
    }

    if (entryCount > MAX_ZIP_ENTRIES)
        g_logger->errorf(lcFailure, "Zip file %s would have more than %u entries (not supported)", path,
                         unsigned(MAX_ZIP_ENTRIES));
    if (fileSize + centralDir.size() + sizeof(ZipEndOfCentralDir) > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", path,
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);

    ZipEndOfCentralDir end = EndOfCentralDirOf(uint16_t(entryCount), uint32_t(centralDir.size()), uint32_t(fileSize));
    const uint8_t* endBytes = reinterpret_cast<const uint8_t*>(&end);
    centralDir.insert(centralDir.end(), endBytes, endBytes + sizeof(end));

    if (fseeko(f, 0, SEEK_END) != 0 || fwrite(centralDir.data(), centralDir.size(), 1, f) != 1 || f.Close() != 0)
        g_logger->errorf(lcFailure, "Failed to write central directory to %s", path);
}

}  // namespace Ferry
