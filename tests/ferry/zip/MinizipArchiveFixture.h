#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <minizip/zip.h>

namespace testing_support {

struct ArchiveEntry {
    std::string name;
    std::string contents;
    int method;  // 0 stored, 8 deflated
};

// Writes an archive the way the system's own writer does (minizip, no extras), so that the
// analysis accepts it without normalization.
inline void WriteMinizipArchive(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        throw std::runtime_error("cannot create " + path);
    for (const ArchiveEntry& entry : entries) {
        zip_fileinfo info = {};
        info.dosDate = 0x5A210000;
        int level = entry.method == 0 ? 0 : 6;
        if (zipOpenNewFileInZip(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, entry.method, level) !=
                ZIP_OK ||
            zipWriteInFileInZip(zip, entry.contents.data(), unsigned(entry.contents.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + entry.name + " into " + path);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK)
        throw std::runtime_error("cannot close " + path);
}

}  // namespace testing_support
