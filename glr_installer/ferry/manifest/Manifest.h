#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <minizip/unzip.h>

#include "ferry/base/ChunkedVector.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Path.h"
#include "ferry/base/Shared.h"
#include "ferry/manifest/IniZipped.h"

namespace Ferry {

class Executor;

class WantedContents;

// Where a file's data can be taken from; the update plan prefers smaller values.
enum class FileLocation : uint8_t {
    InPlace = 0,   // in a local archive, exactly where a target file needs it
    Local = 1,     // in a local archive
    Remote = 2,    // in a remote archive reachable by HTTP
    Nowhere = 3,   // not available; the record only describes a file
    Repacked = 4,  // in an archive written by the repacker and not yet renamed
    Reduced = 5,   // in a reduced copy of an old archive
};

// Everything known about one file inside one zip archive. The archive's path and the package
// name are shared by the records that name them: a manifest holds each once.
struct FileMetainfo {
    // Ordered to leave no padding: a manifest holds tens of thousands of these.
    Shared<PathAR> zipPath;
    std::string filename;            // exactly as stored in the archive's directory
    uint32_t byterange[2] = {0, 0};  // [local header start, end of compressed data)
    Shared<std::string> package;
    uint32_t lastModTime = 0;  // DOS date and time
    uint16_t compressionMethod = 0;
    uint16_t gpbitFlag = 0;
    uint16_t internalAttribs = 0;
    FileLocation location = FileLocation::Nowhere;
    uint32_t externalAttribs = 0;
    uint32_t compressedSize = 0;
    uint32_t contentsSize = 0;
    uint32_t crc32 = 0;
    HashDigest contentsHash{};
    HashDigest compressedHash{};

    // Describes no data: keeps zipPath, filename and package, zeroes everything else.
    void Nullify();
    // Order for writing manifests; zipPath->abs and location take no part.
    static bool IsLess_ByZip(const FileMetainfo& a, const FileMetainfo& b);
};

// Fills `record` from the current entry of `handle` and refuses entries that cannot be copied
// raw or addressed by byte range. zipPath, location and package are left alone.
void AnalyzeCurrentFile(unzFile handle, FileMetainfo& record, bool hashContents, bool hashCompressed);

// An ordered list of file records, in the order they were appended.
class Manifest {
public:
    int size() const { return int(_files.size()); }
    FileMetainfo& operator[](int index) { return _files[size_t(index)]; }
    const FileMetainfo& operator[](int index) const { return _files[size_t(index)]; }
    void Clear() { _files.clear(); }
    // Position of a record by its address; -1 for an address outside this manifest.
    int IndexOf(const FileMetainfo* file) const { return int(_files.IndexOf(file)); }

    void AppendFile(const FileMetainfo& file) { _files.push_back(file); }
    void AppendFile(FileMetainfo&& file) { _files.push_back(std::move(file)); }
    void AppendManifest(const Manifest& other);
    // Takes the records of `other`, which is left empty.
    void AppendManifest(Manifest&& other);
    // Analyses every entry of a local archive, hashing contents and compressed data; with
    // `wanted`, only the entries that may hold a wanted file (see AnalyzeEntry).
    void AppendLocalZip(const std::string& zipPath, const std::string& rootDir, const std::string& package,
                        const WantedContents* wanted = nullptr);

    // Rebuilds every zipPath under `rootDir`; records become Remote for an URL root and Local
    // otherwise, except Nowhere records.
    void ReRoot(const std::string& rootDir);
    Manifest Filter(const std::function<bool(const FileMetainfo&)>& predicate) const;

    // One "File <zip>||<name>" section per record, in IsLess_ByZip order.
    IniData WriteToIni() const;
    // Appends the records of `ini` with archive paths relative to `rootDir` (directory or URL).
    void ReadFromIni(const IniData& ini, const std::string& rootDir);
    // The same through the file's text alone, a section at a time: a big manifest's IniData
    // would take several times the memory of its records.
    std::string WriteToIniText() const;
    // A zipped file is written on the executor's workers when one is given.
    void WriteToIniFile(const char* path, IniMode mode = IniMode::Auto, Executor* executor = nullptr) const;
    void ReadFromIniFile(const char* path, const std::string& rootDir, IniMode mode = IniMode::Auto);

private:
    class SharedValues;
    // `file`, the manifest's path or null for data in memory, is named in errors.
    void AppendSection(const std::string& sectionName, const IniSect& pairs, const std::string& rootDir,
                       SharedValues& shared, const char* file);

    ChunkedVector<FileMetainfo> _files;
};

// Fills `record` from the current entry as AnalyzeCurrentFile does, hashing both ways. With
// `wanted`, an entry that cannot hold a wanted file is walked and checked the same but its data
// is not read: its record is nullified, so that nothing takes it for a source. For an update that
// drops old files only: a reduced copy would not know such an entry. A deflated entry whose
// bytes are a wanted file's (WantedContents::PackedAlike) takes that file's contents hash
// instead of being unpacked.
void AnalyzeEntry(unzFile handle, FileMetainfo& record, const WantedContents* wanted);

void AppendManifestsFromLocalZip(const std::string& zipPath, const std::string& rootDir, FileLocation location,
                                 const std::string& package, Manifest& manifest,
                                 const WantedContents* wanted = nullptr);

// A run of consecutive entries of one archive, named by the directory position of its first.
struct ZipEntryRun {
    unz64_file_pos first{};
    int count = 0;
    uint64_t bytes = 0;  // of their byte ranges
};

// The entries of a local archive split into runs of about `runBytes` each, in directory order,
// after the checks AppendManifestsFromLocalZip makes before its walk, from the directory those
// checks read. Runs are weighed by what their analysis with `wanted` reads.
struct ZipEntryRuns {
    std::vector<ZipEntryRun> runs;
};
ZipEntryRuns SplitLocalZipIntoRuns(const std::string& zipPath, const std::string& rootDir, uint64_t runBytes,
                                   const WantedContents* wanted = nullptr);

// Appends the records of one run, as AppendManifestsFromLocalZip does for the whole archive.
void AppendEntryRunFromLocalZip(const std::string& zipPath, const std::string& rootDir, FileLocation location,
                                const std::string& package, const ZipEntryRun& run, Manifest& manifest,
                                const WantedContents* wanted = nullptr);

// Refers to one record of a manifest by position, so it survives appends to the manifest.
class ManifestIter {
public:
    ManifestIter() = default;
    ManifestIter(Manifest& manifest, int index) : _manifest(&manifest), _index(index) {}
    // A null `file` refers to nothing; otherwise it must point into `manifest`.
    ManifestIter(Manifest& manifest, const FileMetainfo* file);

    FileMetainfo* get() const { return &(*_manifest)[_index]; }
    FileMetainfo* operator->() const { return get(); }
    FileMetainfo& operator*() const { return *get(); }
    explicit operator bool() const { return _manifest != nullptr; }

    Manifest* manifest() const { return _manifest; }
    int index() const { return _index; }
    bool operator==(const ManifestIter& other) const { return _manifest == other._manifest && _index == other._index; }
    bool operator!=(const ManifestIter& other) const { return !(*this == other); }

private:
    Manifest* _manifest = nullptr;
    int32_t _index = 0;
};

}  // namespace Ferry
