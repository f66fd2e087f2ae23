/*
 * Reads what a stopped update left in the download store and matches logged HTTP requests against
 * a remote manifest, so that a test can tell whether kept data was fetched again. The store side
 * parses journals and kept zips; the request side turns Range headers into byte intervals and
 * looks for the files they touch. Both sides meet in the hex form of the compressed hash. Take the
 * kept hashes before the rerun, which may consume the store's files.
 */
#include "support/ResumeChecks.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "ferry/update/DownloadStore.h"
#include "support/TestSupport.h"

namespace testing_support {

namespace {

// A store directory that cannot be opened gives an empty list, the same as nothing kept. Sorting
// removes readdir's arbitrary order.
std::vector<std::string> StoreFiles(const std::string& root) {
    std::vector<std::string> paths;
    const std::string dir = root + "/" + Ferry::DOWNLOAD_STORE_DIR;
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return paths;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            paths.push_back(dir + "/" + name);
    }
    closedir(listing);
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every (hash, bytes) the store vouches for.
std::vector<std::pair<std::string, uint64_t>> KeptFiles(const std::string& root) {
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const std::string& path : StoreFiles(root)) {
        if (EndsWith(path, ".journal")) {
            for (const Ferry::JournalRecord& record : Ferry::ReadDownloadJournal(path))
                files.emplace_back(record.compressedHash.Hex(), record.length);
        } else if (EndsWith(path, ".kept")) {
            Ferry::Manifest manifest;
            try {
                manifest.AppendLocalZip(path, root, "");
            } catch (const Ferry::ErrorException&) {
                continue;  // gone or not complete: nothing a rerun could take from it
            }
            for (int i = 0; i < manifest.size(); i++)
                files.emplace_back(manifest[i].compressedHash.Hex(),
                                   manifest[i].byterange[1] - manifest[i].byterange[0]);
        }
    }
    return files;
}

// "bytes=a-b,c-d" as half-open ranges.
std::vector<std::pair<uint64_t, uint64_t>> ParseRanges(const std::string& header) {
    // The header's end is inclusive, hence the + 1 below: "bytes=0-99,200-" gives [0, 100) and
    // [200, UINT64_MAX). Without the "bytes=" prefix, as in an empty header, there are no ranges.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (header.compare(0, 6, "bytes=") != 0)
        return ranges;
    std::istringstream items(header.substr(6));
    std::string item;
    while (std::getline(items, item, ',')) {
        size_t dash = item.find('-');
        if (dash == std::string::npos)
            continue;
        uint64_t begin = std::stoull(item.substr(0, dash));
        uint64_t end = dash + 1 < item.size() ? std::stoull(item.substr(dash + 1)) + 1 : UINT64_MAX;
        ranges.emplace_back(begin, end);
    }
    return ranges;
}

std::string UrlPath(const std::string& url) {
    size_t scheme = url.find("://");
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

std::set<std::string> KeptDownloadHashes(const std::string& root) {
    std::set<std::string> hashes;
    for (const auto& [hash, bytes] : KeptFiles(root)) hashes.insert(hash);
    return hashes;
}

// A journal that outlived the sealing of its file (a stop right after the rename) vouches for
// nothing the kept zip does not hold already.
static bool SealedAlready(const std::string& journal) {
    // Opening the file serves as the existence test: "x.journal" counts as sealed when "x.kept"
    // beside it can be read.
    std::ifstream kept(journal.substr(0, journal.size() - strlen(".journal")) + ".kept");
    return bool(kept);
}

uint64_t KeptDownloadBytes(const std::string& root) {
    uint64_t total = 0;
    for (const std::string& path : StoreFiles(root)) {
        // Counting a sealed file's journal as well would add its bytes twice; KeptDownloadHashes
        // needs no such check because its set merges duplicates.
        if (EndsWith(path, ".journal") && !SealedAlready(path)) {
            for (const Ferry::JournalRecord& record : Ferry::ReadDownloadJournal(path)) total += record.length;
        } else if (EndsWith(path, ".kept")) {
            // The entries end where the central directory begins: cheap enough to poll.
            std::string bytes;
            try {
                bytes = ReadFile(path);
            } catch (const std::runtime_error&) {
                continue;  // consumed by the repacking meanwhile
            }
            // An end record without an archive comment fills exactly the last 22 bytes. Its bytes
            // 16 to 19 hold the central directory's offset, low byte first: 00 10 00 00 means 4096
            // bytes of entries. A file without that record adds nothing.
            if (bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0) {
                const unsigned char* end = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 22);
                total += uint64_t(end[16]) | uint64_t(end[17]) << 8 | uint64_t(end[18]) << 16 | uint64_t(end[19]) << 24;
            }
        }
    }
    return total;
}

std::vector<FetchedFile> FilesRequested(const std::vector<HttpRequestRecord>& requests, const Ferry::Manifest& remote) {
    std::map<std::string, std::vector<const Ferry::FileMetainfo*>> byPath;
    for (int i = 0; i < remote.size(); i++) byPath[UrlPath(remote[i].zipPath->abs)].push_back(&remote[i]);
    std::vector<FetchedFile> fetched;
    std::set<const Ferry::FileMetainfo*> seen;
    for (const HttpRequestRecord& request : requests) {
        auto files = byPath.find(request.path);
        if (files == byPath.end())
            continue;
        // Half-open intervals overlap when each begins before the other ends: a file at [100, 200)
        // is hit by [199, 300) but not by [200, 300). One shared byte counts the whole file.
        // Inserting into `seen` comes last so that only files really hit are marked.
        for (const auto& [begin, end] : ParseRanges(request.range))
            for (const Ferry::FileMetainfo* file : files->second)
                if (file->byterange[0] < end && begin < file->byterange[1] && seen.insert(file).second)
                    fetched.push_back({request.path + "||" + file->filename, file->compressedHash.Hex(),
                                       uint64_t(file->byterange[1] - file->byterange[0])});
    }
    return fetched;
}

std::vector<std::string> Refetched(const std::vector<FetchedFile>& fetched, const std::set<std::string>& kept) {
    std::vector<std::string> places;
    // Matching goes by content, so data kept from one URL and fetched from another counts too.
    for (const FetchedFile& file : fetched)
        if (kept.count(file.compressedHash))
            places.push_back(file.place);
    return places;
}

}  // namespace testing_support
