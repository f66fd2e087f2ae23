/*
 * Turns zip archives into records of their entries, and such records into INI text and back. For
 * an archive on disk, the structure is checked first; then minizip steps through the entries while
 * AnalyzeEntry copies the directory fields and hashes the data. SplitLocalZipIntoRuns and
 * AppendEntryRunFromLocalZip do the same work in pieces that can be handled apart. Writing sorts
 * pointers to the records and formats them through ForEachPairOf; reading passes sections to
 * AppendSection, which expects the pairs in that same order. A byterange of 0-0 marks a record
 * that lies nowhere, in memory and in the text alike.
 */
#include "ferry/manifest/Manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/WantedContents.h"
#include "ferry/zip/EntryHash.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

// The trailing space is part of the prefix; AppendSection ignores a section whose name does not
// start with it.
const char* const FILE_SECTION_PREFIX = "File ";

// Listed in the order in which ForEachPairOf writes them and AppendSection reads them. Since
// reading goes by position, a key added or moved must change in both places.
const char* const KEY_CONTENTS_HASH = "contentsHash";
const char* const KEY_COMPRESSED_HASH = "compressedHash";
const char* const KEY_BYTERANGE = "byterange";
const char* const KEY_PACKAGE = "package";
const char* const KEY_CRC32 = "crc32";
const char* const KEY_LAST_MOD_TIME = "lastModTime";
const char* const KEY_COMPRESSION_METHOD = "compressionMethod";
const char* const KEY_GPBIT_FLAG = "gpbitFlag";
const char* const KEY_COMPRESSED_SIZE = "compressedSize";
const char* const KEY_CONTENTS_SIZE = "contentsSize";
const char* const KEY_INTERNAL_ATTRIBS = "internalAttribs";
const char* const KEY_EXTERNAL_ATTRIBS = "externalAttribs";

const uint32_t UTF8_NAME_FLAG = 0x800;

// The stated refusals, with the archive named at their end.
void RefuseUnsupportedEntry(const unz_file_info64& info, const std::string& name, const std::string& archive) {
    const char* n = name.c_str();
    std::string in = " in zip file \"" + archive + "\"";
    const char* a = in.c_str();
    if (info.version != 0)
        g_logger->errorf(lcFailure, "File %s has made-by version %d (not supported)%s", n, int(info.version), a);
    if (info.version_needed != 20)
        g_logger->errorf(lcFailure, "File %s needs zip version %d (not supported)%s", n, int(info.version_needed), a);
    // Bits 3 and 0 would also fail the mask test below; testing them first gives a clearer
    // message. That mask lets through bits 1 and 2, the deflate level hints, and bit 11: flags 2
    // and 0x802 pass, 0x10 does not.
    if (info.flag & 8)
        g_logger->errorf(lcFailure, "File %s has data descriptor (not supported)%s", n, a);
    if (info.flag & 1)
        g_logger->errorf(lcFailure, "File %s is encrypted (not supported)%s", n, a);
    // Bit 11 only says the name is UTF-8, which a raw copy carries along unchanged.
    if (info.flag & ~uLong(6 | UTF8_NAME_FLAG))
        g_logger->errorf(lcFailure, "File %s has flags %d (not supported)%s", n, int(info.flag), a);
    // Method 0 is stored and 8 is deflate.
    if (info.compression_method != 0 && info.compression_method != 8)
        g_logger->errorf(lcFailure, "File %s has compression %d (not supported)%s", n, int(info.compression_method), a);
    if (info.size_file_extra != 0)
        g_logger->errorf(lcFailure, "File %s has extra field in header (not supported)%s", n, a);
    if (info.size_file_comment != 0)
        g_logger->errorf(lcFailure, "File %s has comment in header (not supported)%s", n, a);
    if (info.disk_num_start != 0)
        g_logger->errorf(lcFailure, "File %s has disk nonzero number (not supported)%s", n, a);
}

// Walks the pairs of one section in the fixed key order. A number is plain decimal digits, as
// every writer of the format leaves them, and must fit its field: a value cut to the field's
// width would describe other bytes than the manifest's author meant.
class SectionReader {
public:
    // `file`, when not null, is named in errors beside the section.
    SectionReader(const IniSect& section, const std::string& name, const char* file)
        : _section(section), _name(name), _file(file) {}

    // Matches by position and does not search: a missing, misspelt or misplaced key is an error at
    // once, while pairs after the last one asked for are not looked at. The result refers into the
    // section, so it is valid as long as the section is.
    const std::string& Next(const char* expectedKey) {
        if (_index >= _section.size())
            g_logger->errorf(lcFailure, "No property while %s expected", expectedKey);
        const auto& pair = _section[_index++];
        if (pair.first != expectedKey)
            g_logger->errorf(lcFailure, "Expected property %s, got %s", expectedKey, pair.first.c_str());
        return pair.second;
    }

    // T sets the limit: 65536 is accepted for a uint32_t field and refused for a uint16_t one.
    template <class T>
    T NextNumber(const char* key) {
        const std::string& text = Next(key);
        T value = 0;
        if (NumberFault fault = ParseDecimal(text, value); fault != NumberFault::None)
            Refuse(key, text, " " + NumberFaultText<T>(fault));
        return value;
    }

    // "start-end", split at the first hyphen, each end an offset of 32 bits.
    void NextByterange(uint32_t (&range)[2]) {
        // For "100-250" the range becomes 100 and 250. In "1-2-3" the end would be "2-3", which is
        // not a number and is refused. Whether the start lies before the end is left to
        // AppendSection.
        const std::string& text = Next(KEY_BYTERANGE);
        const size_t hyphen = text.find('-');
        if (hyphen == std::string::npos)
            g_logger->errorf(lcFailure, "Byterange %s has no hyphen", text.c_str());
        const std::string_view view(text);
        const std::string_view ends[2] = {view.substr(0, hyphen), view.substr(hyphen + 1)};
        const char* const names[2] = {"start", "end"};
        for (int k = 0; k < 2; k++)
            if (NumberFault fault = ParseDecimal(ends[k], range[k]); fault != NumberFault::None)
                Refuse(KEY_BYTERANGE, text, std::string(": its ") + names[k] + " " + NumberFaultText<uint32_t>(fault));
    }

private:
    [[noreturn]] void Refuse(const char* key, const std::string& value, const std::string& reason) const {
        const std::string file = _file ? formatMessage(" of \"%s\"", _file) : "";
        g_logger->errorf(lcFailure, "%s=%s in [%s]%s%s", key, value.c_str(), _name.c_str(), file.c_str(),
                         reason.c_str());
    }

    // The section and its name are held by reference and must outlive the reader.
    const IniSect& _section;
    const std::string& _name;
    const char* _file;
    size_t _index = 0;
};

}  // namespace

// Leaves zipPath, filename and package alone, so the record still tells which place in which
// archive it stands for. With location Nowhere and a zero byterange it survives a trip through INI
// text, where AppendSection recognises it by that range.
void FileMetainfo::Nullify() {
    location = FileLocation::Nowhere;
    byterange[0] = byterange[1] = 0;
    contentsHash.Clear();
    compressedHash.Clear();
    lastModTime = 0;
    compressionMethod = 0;
    gpbitFlag = 0;
    internalAttribs = 0;
    externalAttribs = 0;
    compressedSize = 0;
    contentsSize = 0;
    crc32 = 0;
}

bool FileMetainfo::IsLess_ByZip(const FileMetainfo& a, const FileMetainfo& b) {
    // The archive's relative path and the file name decide first; the other fields only break
    // ties. All fields that go into the INI text take part, so a field added to the text belongs
    // here as well. The location is left out. The tuple holds references, so nothing is copied per
    // comparison.
    auto key = [](const FileMetainfo& f) {
        return std::tie(f.zipPath->rel, f.filename, f.contentsHash, f.compressedHash, f.package.get(), f.lastModTime,
                        f.compressionMethod, f.gpbitFlag, f.internalAttribs, f.externalAttribs, f.compressedSize,
                        f.contentsSize, f.crc32, f.byterange[0], f.byterange[1]);
    };
    return key(a) < key(b);
}

namespace {

// Expects the handle to stand on the entry and record.zipPath to be set already, since errors name
// the archive by it. Touches only the directory data, not the entry's contents.
void ReadCurrentFileRecord(unzFile handle, FileMetainfo& record) {
    const std::string& archive = record.zipPath->abs;
    unz_file_info64 info;
    std::string name;
    ReadCurrentEntryInfo(handle, archive, info, name);
    RefuseUnsupportedEntry(info, name, archive);

    record.filename = name;
    record.lastModTime = uint32_t(info.dosDate);
    // The 64-bit sizes fit into 32 bits here: larger ones need a zip64 extra field, and entries
    // with an extra field were refused above.
    record.compressedSize = uint32_t(info.compressed_size);
    record.contentsSize = uint32_t(info.uncompressed_size);
    record.compressionMethod = uint16_t(info.compression_method);
    record.gpbitFlag = uint16_t(info.flag);
    record.crc32 = uint32_t(info.crc);
    record.internalAttribs = uint16_t(info.internal_fa);
    record.externalAttribs = uint32_t(info.external_fa);
    unzGetCurrentFilePosition(handle, archive, &record.byterange[0], nullptr, &record.byterange[1]);
}

// A stored entry's bytes are its contents: one read gives both hashes.
bool IsStoredWhole(const FileMetainfo& record) {
    return record.compressionMethod == 0 && record.compressedSize == record.contentsSize;
}

// Needs the sizes, method and CRC that ReadCurrentFileRecord puts into the record. The entry is
// read once per hash asked for, or once for both when it is stored whole. Each hash is assigned
// only after the byte count has matched the directory.
void HashCurrentFile(unzFile handle, FileMetainfo& record, bool hashContents, bool hashCompressed) {
    const std::string& archive = record.zipPath->abs;
    const std::string& name = record.filename;
    // The count stays 64 bits wide, so an entry that runs past 4 GiB cannot wrap round to the
    // expected value.
    auto checkCount = [&](const char* which, uint32_t expected, uint64_t count) {
        if (count != expected)
            g_logger->errorf(lcFailure, "File %s has wrong %s size: %u instead of %llu", name.c_str(), which, expected,
                             (unsigned long long)count);
    };
    // A stored entry whose two sizes disagree does not come in here; it takes the separate reads
    // below, each checked against its own size.
    if (hashCompressed && hashContents && IsStoredWhole(record)) {
        // The CRC that an unpacking read would check is checked here, with the same error.
        EntryDigest stored = HashCurrentEntry(handle, true, true, archive, name);
        checkCount("compressed", record.compressedSize, stored.count);
        if (stored.crc != record.crc32)
            FailMinizip(UNZ_CRCERROR, "reading", archive, name);
        record.compressedHash = record.contentsHash = stored.digest;
        return;
    }
    if (hashCompressed) {
        EntryDigest raw = HashCurrentEntry(handle, true, false, archive, name);
        checkCount("compressed", record.compressedSize, raw.count);
        record.compressedHash = raw.digest;
    }
    if (hashContents) {
        EntryDigest contents = HashCurrentEntry(handle, false, false, archive, name);
        checkCount("uncompressed", record.contentsSize, contents.count);
        record.contentsHash = contents.digest;
    }
}

}  // namespace

// Any damage in the entry comes out of here as an error, whereas AnalyzeEntry with a wanted set
// turns it into a nullified record.
void AnalyzeCurrentFile(unzFile handle, FileMetainfo& record, bool hashContents, bool hashCompressed) {
    ReadCurrentFileRecord(handle, record);
    HashCurrentFile(handle, record, hashContents, hashCompressed);
}

namespace {

void HashEntryData(unzFile handle, FileMetainfo& record, const WantedContents* wanted) {
    // Without a wanted set there is nothing to compare with, so both hashes are computed. A stored
    // entry also goes this way, as its single read gives the contents hash at no further cost.
    if (!wanted || IsStoredWhole(record)) {
        HashCurrentFile(handle, record, true, true);
        return;
    }
    // The packed hash must be known before PackedAlike is asked, because the match rests on it.
    // When a match is found, the entry is never inflated.
    HashCurrentFile(handle, record, false, true);
    // The very bytes of a wanted file, packed the same way, unpack to its contents: the hash of
    // the packed bytes proves them.
    if (const FileMetainfo* same = wanted->PackedAlike(record))
        record.contentsHash = same->contentsHash;
    else
        HashCurrentFile(handle, record, true, false);
}

}  // namespace

// Fills one record from the entry the handle stands on. The directory fields are read outside the
// try block, so an unsupported entry is an error even with a wanted set; only trouble with the
// entry's data is tolerated there.
void AnalyzeEntry(unzFile handle, FileMetainfo& record, const WantedContents* wanted) {
    ReadCurrentFileRecord(handle, record);
    // Size and CRC come from the directory, so an entry nobody wants is dropped without reading
    // its data. It still yields a record, one that is nullified.
    if (wanted && !wanted->MayHold(record.contentsSize, record.crc32)) {
        record.Nullify();
        return;
    }
    if (!wanted) {
        HashEntryData(handle, record, wanted);
        return;
    }
    // For an update, an entry whose data does not read as its directory says (a CRC-32 that does
    // not match, a stream that does not inflate, a size that differs) is no file of the archive:
    // it describes nothing, so that its place is planned like a missing file and written anew.
    try {
        ErrorsHeldHere held;
        HashEntryData(handle, record, wanted);
    } catch (const ErrorException& e) {
        // A cancelled run says nothing about the entry, so the interrupt goes on to the caller and
        // is not taken for damage.
        if (e.code == lcUserInterrupt)
            throw;
        const std::string archive = record.zipPath->rel;
        // The comparison is by address: just that one shared object gets the info message, and
        // another set with equal contents would get the warning.
        if (wanted == &WantedContents::Everything())
            g_logger->infof("%s: %s is damaged (%s)", archive.c_str(), record.filename.c_str(), e.what());
        else
            g_logger->warningf("%s: %s is damaged (%s): its contents are fetched again if needed", archive.c_str(),
                               record.filename.c_str(), e.what());
        // Also wipes what was filled in before the failure, such as a packed hash that was good
        // although inflating then failed.
        record.Nullify();
    }
}

void Manifest::AppendManifest(const Manifest& other) {
    for (size_t i = 0; i < other._files.size(); i++) _files.push_back(other._files[i]);
}

void Manifest::AppendManifest(Manifest&& other) {
    // An empty manifest takes over the other's storage in one step; otherwise the records are
    // moved one by one behind those already here.
    if (_files.empty()) {
        _files = std::move(other._files);
    } else {
        for (size_t i = 0; i < other._files.size(); i++) _files.push_back(std::move(other._files[i]));
    }
    // Needed in both cases: moving the records singly leaves their emptied shells in the source.
    other._files.clear();
}

void Manifest::AppendLocalZip(const std::string& zipPath, const std::string& rootDir, const std::string& package,
                              const WantedContents* wanted) {
    FERRY_ASSERT(PathAR::IsHttp(rootDir) == false);
    AppendManifestsFromLocalZip(zipPath, rootDir, FileLocation::Local, package, *this, wanted);
}

namespace {

// Checked on the file itself before minizip reads any entry: minizip trusts what it reads.
std::vector<ZipEntryLayout> CheckedLayout(const std::string& zipPath) {
    std::vector<ZipEntryLayout> layout = CheckZipStructure(zipPath);
    // An archive without entries is refused here, so the callers can count on at least one.
    if (layout.empty())
        g_logger->errorf(lcFailure, "Zip file \"%s\" holds no files", zipPath.c_str());
    return layout;
}

}  // namespace

// Divides the entries, in directory order, into consecutive runs for AppendEntryRunFromLocalZip.
// Processing the runs and joining their results in order gives the records that
// AppendManifestsFromLocalZip would give.
ZipEntryRuns SplitLocalZipIntoRuns(const std::string& zipPath, const std::string& rootDir, uint64_t runBytes,
                                   const WantedContents* wanted) {
    // The result is not used. AppendManifestsFromLocalZip starts with the same call, so an error
    // raised by it comes before those of the structure check on either way.
    PathAR::FromAbs(zipPath, rootDir);
    const std::vector<ZipEntryLayout> layout = CheckedLayout(zipPath);
    UnzFileHolder zip(zipPath);  // fails here if minizip cannot open what the check passed
    ZipEntryRuns result;
    for (size_t i = 0; i < layout.size(); i++) {
        const ZipEntryLayout& entry = layout[i];
        // A run is closed once it has reached runBytes, so it may overshoot by its last entry.
        // With runBytes 100 and three entries weighing 60 each, the first run takes two (120) and
        // the third starts a new one. With runBytes 0 each entry gets its own run.
        if (result.runs.empty() || result.runs.back().bytes >= runBytes) {
            result.runs.emplace_back();
            // The check refuses bytes before the archive, so its offsets are minizip's too.
            result.runs.back().first = {entry.centralHeaderOffset, i};
        }
        ZipEntryRun& run = result.runs.back();
        run.count++;
        // A header and a name besides the data read; the weight only balances the runs.
        bool read = !wanted || wanted->MayHold(entry.uncompressedSize, entry.crc);
        run.bytes += (read ? entry.compressedSize : 0) + LocalFileHeader::SIZE + entry.name.size();
    }
    return result;
}

// Opens its own handle, because a minizip handle carries a current position that runs handled at
// once could not share. The structure is not checked again: the run must come from
// SplitLocalZipIntoRuns for the same, unchanged file.
void AppendEntryRunFromLocalZip(const std::string& zipPath, const std::string& rootDir, FileLocation location,
                                const std::string& package, const ZipEntryRun& run, Manifest& manifest,
                                const WantedContents* wanted) {
    const Shared<PathAR> path = PathAR::FromAbs(zipPath, rootDir);
    const Shared<std::string> sharedPackage = package;
    UnzFileHolder zip(zipPath);
    // A copy, since minizip takes the position through a non-const pointer and the run is const.
    unz64_file_pos first = run.first;
    CheckMinizip(unzGoToFilePos64(zip, &first), "listing the entries of", zipPath);
    for (int i = 0; i < run.count; i++) {
        // Steps before each entry but the first, not after each one: a step after the archive's
        // last entry would report the end of the list as an error.
        if (i > 0)
            CheckMinizip(unzGoToNextFile(zip), "listing the entries of", zipPath);
        FileMetainfo record;
        // Path and location are set before AnalyzeEntry: it names the archive in errors and log
        // lines, and its Nullify must have the last word on the location.
        record.zipPath = path;
        record.location = location;
        record.package = sharedPackage;
        AnalyzeEntry(zip, record, wanted);
        manifest.AppendFile(std::move(record));
    }
}

void AppendManifestsFromLocalZip(const std::string& zipPath, const std::string& rootDir, FileLocation location,
                                 const std::string& package, Manifest& manifest, const WantedContents* wanted) {
    const Shared<PathAR> path = PathAR::FromAbs(zipPath, rootDir);
    const Shared<std::string> sharedPackage = package;
    // Called for its refusals; the layout itself is not needed when minizip walks the entries.
    CheckedLayout(zipPath);
    UnzFileHolder zip(zipPath);
    int result = unzGoToFirstFile(zip);
    while (result == UNZ_OK) {
        FileMetainfo record;
        record.zipPath = path;
        record.location = location;
        record.package = sharedPackage;
        AnalyzeEntry(zip, record, wanted);
        manifest.AppendFile(std::move(record));
        result = unzGoToNextFile(zip);
    }
    // The end of the list is the normal way out of the loop. Any other code, including a failure
    // to reach the first entry, is an error.
    if (result != UNZ_END_OF_LIST_OF_FILE)
        FailMinizip(result, "listing the entries of", zipPath);
}

// One shared object per archive path and package name met while reading or re-rooting.
class Manifest::SharedValues {
public:
    // The root is not part of the key, so one instance must serve a single root. The returned
    // reference stays valid while more paths are added, because a map does not move its elements.
    const Shared<PathAR>& PathFromRel(const std::string& relPath, const std::string& rootDir) {
        auto found = _paths.find(relPath);
        if (found == _paths.end())
            found = _paths.emplace(relPath, PathAR::FromRel(relPath, rootDir)).first;
        return found->second;
    }
    const Shared<std::string>& Package(const std::string& name) {
        auto found = _packages.find(name);
        if (found == _packages.end())
            found = _packages.emplace(name, name).first;
        return found->second;
    }

private:
    std::map<std::string, Shared<PathAR>> _paths;  // by relative path, for one root
    std::map<std::string, Shared<std::string>> _packages;
};

// Keeps each relative path and rebuilds the path object under the new root. Hashes and byteranges
// stay as they are.
void Manifest::ReRoot(const std::string& rootDir) {
    FileLocation newLocation = PathAR::IsHttp(rootDir) ? FileLocation::Remote : FileLocation::Local;
    SharedValues shared;
    for (size_t i = 0; i < _files.size(); i++) {
        FileMetainfo& file = _files[i];
        file.zipPath = shared.PathFromRel(file.zipPath->rel, rootDir);
        // A record that lies nowhere must stay so, or it would claim bytes at the new root that
        // its zero range does not describe.
        if (file.location != FileLocation::Nowhere)
            file.location = newLocation;
    }
}

Manifest Manifest::Filter(const std::function<bool(const FileMetainfo&)>& predicate) const {
    Manifest result;
    for (size_t i = 0; i < _files.size(); i++)
        if (predicate(_files[i]))
            result._files.push_back(_files[i]);
    return result;
}

namespace {

// Sorts pointers so that the records themselves keep their order. The pointers are good only while
// the container is left unchanged.
std::vector<const FileMetainfo*> OrderForWriting(const ChunkedVector<FileMetainfo>& files) {
    std::vector<const FileMetainfo*> order;
    order.reserve(files.size());
    for (size_t i = 0; i < files.size(); i++) order.push_back(&files[i]);
    // The sort is not stable, but records that compare equal also have equal text, so the output
    // does not depend on the order in which they were added.
    std::sort(order.begin(), order.end(),
              [](const FileMetainfo* a, const FileMetainfo* b) { return FileMetainfo::IsLess_ByZip(*a, *b); });
    return order;
}

std::string SectionNameOf(const FileMetainfo& file) {
    return FILE_SECTION_PREFIX + GetFullPath(file.zipPath->rel, file.filename);
}

// Passes the twelve pairs of a record's section, in their fixed order, to `pair(key, value)`; a
// value lives until the next call. Numbers and digests are written into local buffers, so that a
// manifest of tens of thousands of records is formatted without a string per value.
template <class PairSink>
void ForEachPairOf(const FileMetainfo& file, PairSink&& pair) {
    // One buffer serves the hex digests and the numbers. It must hold at least 21 characters, for
    // the range 4294967295-4294967295.
    char buffer[HashDigest::HEX_LENGTH];
    auto hex = [&buffer](const HashDigest& digest) {
        digest.HexTo(buffer);
        return std::string_view(buffer, sizeof(buffer));
    };
    auto decimal = [&buffer](uint64_t value) {
        return std::string_view(buffer, size_t(std::to_chars(buffer, buffer + sizeof(buffer), value).ptr - buffer));
    };
    pair(KEY_CONTENTS_HASH, hex(file.contentsHash));
    pair(KEY_COMPRESSED_HASH, hex(file.compressedHash));
    // Ten digits at most for each end.
    char* end = std::to_chars(buffer, buffer + 10, file.byterange[0]).ptr;
    *end = '-';
    // For 100-250 the hyphen lands at index 3, the second number starts at index 4, and the view
    // is 7 characters long.
    end = std::to_chars(end + 1, end + 11, file.byterange[1]).ptr;
    pair(KEY_BYTERANGE, std::string_view(buffer, size_t(end - buffer)));
    // This view points into the record's own string and not into the buffer.
    pair(KEY_PACKAGE, std::string_view(file.package.get()));
    pair(KEY_CRC32, decimal(file.crc32));
    pair(KEY_LAST_MOD_TIME, decimal(file.lastModTime));
    pair(KEY_COMPRESSION_METHOD, decimal(file.compressionMethod));
    pair(KEY_GPBIT_FLAG, decimal(file.gpbitFlag));
    pair(KEY_COMPRESSED_SIZE, decimal(file.compressedSize));
    pair(KEY_CONTENTS_SIZE, decimal(file.contentsSize));
    pair(KEY_INTERNAL_ATTRIBS, decimal(file.internalAttribs));
    pair(KEY_EXTERNAL_ATTRIBS, decimal(file.externalAttribs));
}

IniSect SectionOf(const FileMetainfo& file) {
    IniSect section;
    section.reserve(12);
    // The strings built here copy each value before the next one overwrites the buffer.
    ForEachPairOf(file, [&section](const char* key, std::string_view value) { section.emplace_back(key, value); });
    return section;
}

// What AppendIniSectionText writes for SectionNameOf and SectionOf, without building either.
void AppendSectionText(std::string& text, const FileMetainfo& file) {
    text += '[';
    text += FILE_SECTION_PREFIX;
    AppendFullPath(text, file.zipPath->rel, file.filename);
    text += "]\n";
    ForEachPairOf(file, [&text](const char* key, std::string_view value) { AppendIniPair(text, key, value); });
    // The blank line separates this section from the next.
    text += '\n';
}

}  // namespace

IniData Manifest::WriteToIni() const {
    IniData ini;
    ini.reserve(_files.size());
    for (const FileMetainfo* file : OrderForWriting(_files)) ini.emplace_back(SectionNameOf(*file), SectionOf(*file));
    return ini;
}

std::string Manifest::WriteToIniText() const {
    const std::vector<const FileMetainfo*> order = OrderForWriting(_files);
    // Measured first and allocated once: grown by doubling, the text of a big manifest would hold
    // up to twice its size, and its old and new buffers at once while growing, at the end of an
    // update, when the most is held.
    std::string text, section;
    size_t length = 0;
    for (const FileMetainfo* file : order) {
        // Clearing normally keeps the allocated memory, so the measuring pass holds just about one
        // section's text at a time.
        section.clear();
        AppendSectionText(section, *file);
        length += section.size();
    }
    // Both passes format the same records through the same function, so the reserved length is
    // exact.
    text.reserve(length);
    for (const FileMetainfo* file : order) AppendSectionText(text, *file);
    return text;
}

void Manifest::WriteToIniFile(const char* path, IniMode mode, Executor* executor) const {
    WriteIniText(path, WriteToIniText(), mode, executor);
}

// Adds to the records already present, in the order of the sections. No file name is at hand, so
// errors name the section alone.
void Manifest::ReadFromIni(const IniData& ini, const std::string& rootDir) {
    SharedValues shared;
    for (const auto& [sectionName, pairs] : ini) AppendSection(sectionName, pairs, rootDir, shared, nullptr);
}

// Each section becomes a record as it arrives, without an IniData for the whole file. If a later
// section fails, the records of the earlier ones are already in the manifest.
void Manifest::ReadFromIniFile(const char* path, const std::string& rootDir, IniMode mode) {
    SharedValues shared;
    ForEachIniSectionOfFile(
        path, mode, [&](std::string& name, IniSect& pairs) { AppendSection(name, pairs, rootDir, shared, path); });
}

void Manifest::AppendSection(const std::string& sectionName, const IniSect& pairs, const std::string& rootDir,
                             SharedValues& shared, const char* file) {
    FileLocation defaultLocation = PathAR::IsHttp(rootDir) ? FileLocation::Remote : FileLocation::Local;
    const size_t prefixLength = strlen(FILE_SECTION_PREFIX);
    // A foreign section, or a name shorter than the prefix, is skipped without an error.
    if (sectionName.compare(0, prefixLength, FILE_SECTION_PREFIX) != 0)
        return;
    FileMetainfo pf;
    std::string zipRel;
    ParseFullPath(sectionName.substr(prefixLength), zipRel, pf.filename);
    pf.zipPath = shared.PathFromRel(zipRel, rootDir);

    // The calls below must keep the order of ForEachPairOf, as the reader accepts just the next
    // key.
    SectionReader reader(pairs, sectionName, file);
    pf.contentsHash.Parse(reader.Next(KEY_CONTENTS_HASH).c_str());
    pf.compressedHash.Parse(reader.Next(KEY_COMPRESSED_HASH).c_str());
    reader.NextByterange(pf.byterange);
    pf.package = shared.Package(reader.Next(KEY_PACKAGE));
    pf.crc32 = reader.NextNumber<uint32_t>(KEY_CRC32);
    pf.lastModTime = reader.NextNumber<uint32_t>(KEY_LAST_MOD_TIME);
    pf.compressionMethod = reader.NextNumber<uint16_t>(KEY_COMPRESSION_METHOD);
    pf.gpbitFlag = reader.NextNumber<uint16_t>(KEY_GPBIT_FLAG);
    pf.compressedSize = reader.NextNumber<uint32_t>(KEY_COMPRESSED_SIZE);
    pf.contentsSize = reader.NextNumber<uint32_t>(KEY_CONTENTS_SIZE);
    pf.internalAttribs = reader.NextNumber<uint16_t>(KEY_INTERNAL_ATTRIBS);
    pf.externalAttribs = reader.NextNumber<uint32_t>(KEY_EXTERNAL_ATTRIBS);

    // This is the form in which a nullified record is written, so it is taken as a valid marker
    // before the check for empty ranges.
    if (pf.byterange[0] == 0 && pf.byterange[1] == 0) {
        pf.location = FileLocation::Nowhere;
    } else {
        // The range must hold at least one byte: 200-200 is refused as well as 300-200.
        if (pf.byterange[0] >= pf.byterange[1])
            g_logger->errorf(lcFailure, "Byterange %u-%u of %s is empty or reversed", pf.byterange[0], pf.byterange[1],
                             GetFullPath(zipRel, pf.filename).c_str());
        pf.location = defaultLocation;
    }
    // Reached only when the whole section was accepted, so a faulty one leaves no half-filled
    // record.
    _files.push_back(std::move(pf));
}

// With a null file neither member is assigned here, and they keep their initial values.
ManifestIter::ManifestIter(Manifest& manifest, const FileMetainfo* file) {
    if (!file)
        return;
    _manifest = &manifest;
    // The pointer must refer to a record held by this very manifest, not to an equal copy
    // elsewhere.
    _index = manifest.IndexOf(file);
    FERRY_ASSERT(_index >= 0 && _index < manifest.size());
}

}  // namespace Ferry
