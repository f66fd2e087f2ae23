/*
 * Builds a zip's central directory by walking the local headers of a file from offset 0, each
 * giving the position of the next. For every entry it collects a directory header and the name in
 * memory, adding attributes looked up by header offset. The directory and the end record are
 * appended in a single write after all checks, so the existing entries are not rewritten. A file
 * with no bytes gets just an end record.
 */
#include "ferry/zip/CentralDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

void minizipAddCentralDirectory(const char* path, std::vector<FileAttribInfo> attribs) {
    // Sorted so that one forward pass can pair attributes with headers. The sort is stable, so of
    // several records for the same offset the first one given is used.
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
        uint8_t headerBytes[LocalFileHeader::SIZE];
        LocalFileHeader lh;
        if (fread(headerBytes, sizeof(headerBytes), 1, f) != 1)
            break;
        lh.Read(headerBytes, sizeof(headerBytes));
        // The position is already past the fixed header, so its size is taken off again to get
        // where the entry starts.
        uint32_t headerOffset = uint32_t(ftello(f) - off_t(sizeof(headerBytes)));
        if (lh.signature != LocalFileHeader::SIGNATURE)
            g_logger->errorf(lcFailure, "File %s has no local header at offset %u: signature 0x%08x instead of 0x%08x",
                             path, headerOffset, lh.signature, LocalFileHeader::SIGNATURE);
        std::string filename(lh.nameLength, '\0');
        if (lh.nameLength > 0 && fread(&filename[0], lh.nameLength, 1, f) != 1)
            g_logger->errorf(lcFailure, "File %s ends inside the name of the entry at offset %u", path, headerOffset);
        // Downloaded entries carry no extra field: one here means the bytes are not what was asked.
        if (lh.extraLength != 0)
            g_logger->errorf(lcFailure,
                             "File %s has an extra field of %u bytes in entry %s at offset %u (not supported)", path,
                             unsigned(lh.extraLength), filename.c_str(), headerOffset);
        // A header whose data runs past the end would give a directory pointing outside the file.
        uint64_t dataEnd = uint64_t(headerOffset) + lh.FullSize() + lh.compressedSize;
        if (dataEnd > fileSize)
            g_logger->errorf(lcFailure, "File %s ends inside the data of %s at offset %u", path, filename.c_str(),
                             headerOffset);

        while (attribIndex < attribs.size() && attribs[attribIndex].offset < headerOffset) attribIndex++;
        // An entry without a record at its exact offset keeps zero attributes. Records whose
        // offset matches no header are skipped.
        uint16_t internalAttribs = 0;
        uint32_t externalAttribs = 0;
        if (attribIndex < attribs.size() && attribs[attribIndex].offset == headerOffset) {
            externalAttribs = attribs[attribIndex].externalAttribs;
            internalAttribs = attribs[attribIndex].internalAttribs;
        }
        // Kept as an index because growing the vector may move its storage; the pointer for Write
        // is taken after the resize.
        size_t at = centralDir.size();
        centralDir.resize(at + CentralDirectoryHeader::SIZE);
        CentralHeaderOf(lh, internalAttribs, externalAttribs, headerOffset).Write(centralDir.data() + at);
        centralDir.insert(centralDir.end(), filename.begin(), filename.end());
        entryCount++;
        // The next header must start right where this data ends. An entry at 0 with a 5-byte name
        // and 150 bytes of data ends at 30 + 5 + 150 = 185.
        if (fseeko(f, off_t(dataEnd), SEEK_SET) != 0)
            g_logger->errorf(lcFailure, "Failed to seek in %s to offset %llu (%s)", path, (unsigned long long)dataEnd,
                             SystemErrorText(errno).c_str());
    }

    // Counted in 64 bits and checked here, before the count is narrowed to the 16 bits of the end
    // record.
    if (entryCount > MAX_ZIP_ENTRIES)
        g_logger->errorf(lcFailure, "Zip file %s would have more than %u entries (not supported)", path,
                         unsigned(MAX_ZIP_ENTRIES));
    // The limit applies to the finished archive, so the directory and end record count too.
    if (fileSize + centralDir.size() + EndOfCentralDirectory::SIZE > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", path,
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);

    // Taken before the end record is added, as that record states the directory's size alone. The
    // directory's offset is the old file size. For one entry ending at 185 with a 5-byte name, the
    // size is 46 + 5 = 51 and the offset 185; with the 22-byte end record the archive has 258
    // bytes.
    const size_t endAt = centralDir.size();
    centralDir.resize(endAt + EndOfCentralDirectory::SIZE);
    EndRecordOf(uint16_t(entryCount), uint32_t(endAt), uint32_t(fileSize)).Write(centralDir.data() + endAt);

    // The seek is also what allows a stdio stream to change from reading to writing. Close belongs
    // to the test because buffered bytes may fail to reach the file only then.
    if (fseeko(f, 0, SEEK_END) != 0 || fwrite(centralDir.data(), centralDir.size(), 1, f) != 1 || f.Close() != 0)
        g_logger->errorf(lcFailure, "Failed to write central directory to %s", path);
}

}  // namespace Ferry
