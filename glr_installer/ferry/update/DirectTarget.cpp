/*
 * Picks the URLs whose download can be written straight out as a finished target zip, and supplies
 * the bytes needed to do so. The choice is made from the update plan alone, in two passes over its
 * matches, before a byte is read. For the entries themselves, one function builds the target's
 * local header, another compares a fetched file against that same header, and a third reads and
 * verifies the data of a local entry. The functions share no state. A plan or fetched file that
 * does not fit just yields no entry or false, while a local zip that no longer matches its record
 * is an error.
 */
#include "ferry/update/DirectTarget.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"

namespace Ferry {

namespace {

bool IsLocalData(FileLocation location) {
    return location == FileLocation::InPlace || location == FileLocation::Local;
}

// The repacker's rule for copying compressed bytes as they are, under the target's method.
bool CopiesRaw(const FileMetainfo& source, const FileMetainfo& target, UpdateType type) {
    // The hash covers only the compressed bytes, so equal bytes under another method would still
    // inflate wrongly; the method is compared first.
    if (source.compressionMethod != target.compressionMethod)
        return false;
    // Equal compressed bytes pass under any update type. Under SameContents the compressed bytes
    // may differ, but then the general purpose flags must agree, since the target's flags are
    // written in front of the source's data.
    return source.compressedHash == target.compressedHash ||
           (type == UpdateType::SameContents && source.gpbitFlag == target.gpbitFlag);
}

}  // namespace

std::map<std::string, DirectTarget> FindDirectTargets(const UpdatePlan& plan) {
    const UpdateType type = plan.type();
    std::map<int, int> usersOfRemote;                           // provided index -> matches using it
    std::map<std::string, std::set<std::string>> targetsOfUrl;  // URL -> target zips it serves
    std::map<std::string, std::vector<int>> matchesOfTarget;    // target zip -> its matches
    // This pass must finish before any target is judged: whether a URL or remote file is shared
    // shows only once all matches are counted.
    for (int m = 0; m < plan.MatchCount(); m++) {
        const FileMetainfo& target = plan.Target(m);
        const FileMetainfo* source = plan.Source(m);
        matchesOfTarget[target.zipPath->abs].push_back(m);
        if (source && source->location == FileLocation::Remote) {
            usersOfRemote[plan.SourceIndex(m)]++;
            targetsOfUrl[source->zipPath->abs].insert(target.zipPath->abs);
        }
    }

    std::map<std::string, DirectTarget> found;
    for (const auto& [zip, matchIds] : matchesOfTarget) {
        DirectTarget direct;
        direct.targetZip = zip;
        std::string url;
        bool fits = true;
        uint64_t remoteBytes = 0, localBytes = 0;
        for (int m : matchIds) {
            if (!plan.Source(m)) {
                fits = false;
                break;
            }
            const FileMetainfo& source = *plan.Source(m);
            bool remote = source.location == FileLocation::Remote;
            if (remote) {
                if (url.empty())
                    url = source.zipPath->abs;
                // The first remote match fixes the URL and later ones must name the same one. A
                // remote file used by two matches is refused, as one fetched file cannot fill two
                // entries.
                fits = url == source.zipPath->abs && usersOfRemote[plan.SourceIndex(m)] == 1;
            } else {
                fits = IsLocalData(source.location) && CopiesRaw(source, plan.Target(m), type);
            }
            if (!fits)
                break;
            (remote ? remoteBytes : localBytes) += source.byterange[1] - source.byterange[0];
            // Both vectors grow together, so a position means the same entry in each.
            direct.matchIds.push_back(m);
            direct.remote.push_back(remote);
        }
        // Writing the zip while it downloads saves writing its downloaded bytes twice, but copies
        // its local bytes through the download's writer, flushed as it goes, instead of the
        // repack's page-cache copy flushed in the background: it pays only where the download is
        // most of the zip (a small update of a big archive repacks faster).
        if (fits && !url.empty() && targetsOfUrl[url].size() == 1 && remoteBytes >= localBytes)
            found.emplace(url, std::move(direct));
    }
    return found;
}

std::vector<uint8_t> TargetLocalHeader(const FileMetainfo& target, const FileMetainfo& source) {
    const ZipWriter::EntryHeader header{target.filename,  target.lastModTime,     target.compressionMethod,
                                        target.gpbitFlag, target.internalAttribs, target.externalAttribs};
    std::vector<uint8_t> bytes(LocalFileHeader::SIZE + target.filename.size());
    // CRC and sizes come from the source because its compressed bytes follow this header; under
    // SameContents the target's own compressed size may differ.
    LocalHeaderOf(header, source.crc32, source.compressedSize, source.contentsSize).Write(bytes.data());
    memcpy(bytes.data() + LocalFileHeader::SIZE, target.filename.data(), target.filename.size());
    return bytes;
}

bool FetchedAsTargetEntry(const std::vector<uint8_t>& fetched, const FileMetainfo& remote, const FileMetainfo& target) {
    // Attributes are stored in a zip's central directory, not in the local header, so the byte
    // comparison below cannot notice a difference in them.
    if (remote.internalAttribs != target.internalAttribs || remote.externalAttribs != target.externalAttribs ||
        remote.compressionMethod != target.compressionMethod)
        return false;
    const std::vector<uint8_t> expected = TargetLocalHeader(target, remote);
    // The size test comes first, keeping memcmp inside a fetched buffer shorter than the header.
    return fetched.size() >= expected.size() && memcmp(fetched.data(), expected.data(), expected.size()) == 0;
}

// `data` must have room for source.compressedSize bytes. It is filled before the hash is checked,
// so its contents count only once the call returns normally.
void ReadLocalEntryData(const RawSourceFile& file, const FileMetainfo& source, uint8_t* data) {
    const std::string place = GetFullPath(file.path(), source.filename);
    uint8_t bytes[LocalFileHeader::SIZE];
    const int64_t got = ReadFullyAt(file.fd(), bytes, sizeof(bytes), source.byterange[0]);
    if (got < 0)
        g_logger->errorf(lcFailure, "Failed to read local file %s (%s)", place.c_str(), SystemErrorText(errno).c_str());
    LocalFileHeader header;
    header.Read(bytes, size_t(got));
    // The length comes from the header on disk, whose name and extra field set where the data
    // starts. For a range of 1000 to 1250 and a 50-byte header, data starts at 1050 and
    // compressedSize must be 200.
    const uint64_t dataStart = uint64_t(source.byterange[0]) + header.FullSize();
    if (got != int64_t(sizeof(bytes)) || header.signature != LocalFileHeader::SIGNATURE ||
        header.method != source.compressionMethod || dataStart + source.compressedSize != source.byterange[1])
        g_logger->errorf(lcFailure,
                         "Local file %s changed since it was analysed: its local header at offset %u no longer "
                         "frames the data of its record",
                         place.c_str(), source.byterange[0]);
    const int64_t read = ReadFullyAt(file.fd(), data, source.compressedSize, dataStart);
    if (read < 0)
        g_logger->errorf(lcFailure, "Failed to read local file %s (%s)", place.c_str(), SystemErrorText(errno).c_str());
    if (read != int64_t(source.compressedSize))
        g_logger->errorf(lcFailure, "Local file %s changed since it was analysed: its zip ends inside its data",
                         place.c_str());
    const HashDigest hash = Hasher().Update(data, source.compressedSize).Finalize();
    if (hash != source.compressedHash)
        g_logger->errorf(lcFailure, "Local file %s changed since it was analysed: hash of its data is %s instead of %s",
                         place.c_str(), hash.Hex().c_str(), source.compressedHash.Hex().c_str());
}

}  // namespace Ferry
