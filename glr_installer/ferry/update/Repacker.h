#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferry/update/UpdatePlan.h"
#include "ferry/update/UpdateProcess.h"
#include "ferry/update/WrittenDataReader.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipUtils.h"
#include "ferry/zip/ZipWriter.h"

namespace Ferry {

class Executor;

struct RepackSettings {
    ProgressCallback progress;  // may be empty
    OldFiles oldFiles = OldFiles::KeepReduced;
    Executor* executor = nullptr;  // runs the zips written side by side and their read-back; required
};

// The repacking step: builds the target zips of `plan` from local sources. The plan's sources
// are handed over into `sources`, whose provided manifest is rewritten once the target zips are
// in place: the target files' records (InPlace), those of the reduced copies, then every other
// record that still describes data somewhere. After a failure they are as far as it got, for the
// cleanup to know every archive the update touched.
// `readersOfKept`: of the kept downloads sealed to be renamed into place, by path.
void RepackZips(UpdatePlan plan, std::map<std::string, std::shared_ptr<WrittenDataReader>> readersOfKept,
                const RepackSettings& settings, PlanSources& sources);

// Builds the target zips of one planned update from local sources. Every target zip is
// written under "__repacked__", a few side by side, and checked field by field; every old
// managed zip is reduced (its files found nowhere else saved under "__reduced__") once nothing
// reads from it any more, between batches of zips written. A checked zip takes its final name by
// one rename over the old zip there, so that the name never goes missing; an old zip that is no
// target is deleted. Either waits until the target zips that took copies from the old one are
// in place: until then a stop leaves the old zip as the intact copy of that data (the cleanup
// drops a "__repacked__" zip whose final name is taken). The counts in _hashCount make sure the
// last local copy of any compressed data is never deleted.
class Repacker {
public:
    struct Match {
        ManifestIter target;    // into the sources' target manifest
        ManifestIter provided;  // into the sources' provided one, or a repacked copy once written
    };

    Repacker(PlanSources& sources, std::vector<Match> matches, UpdateType type,
             std::map<std::string, std::shared_ptr<WrittenDataReader>> readersOfKept, const RepackSettings& settings);
    void DoAll();

private:
    struct ZipInfo {
        std::string zipPath;
        bool managed = false;
        std::vector<ManifestIter> provided;  // local entries whose data lies in this zip
        std::vector<int> matchIds;           // matches whose target lies in this zip, in plan order
        std::string repackedPath;
        std::string reducedPath;
        int usedCnt = 0;  // matches whose source still lies in this zip
        bool repacked = false;
        bool reduced = false;
        bool validated = false;   // the copy at repackedPath was read back and matched its targets
        bool inPlace = false;     // the final name holds the target
        bool oldFile = false;     // a file of the old installation at zipPath that must still go
        bool hadOldFile = false;  // there was one when the repack began
        std::set<int> consumers;  // zips (positions in _zips) whose targets copy from this one
        uint64_t targetSize = 0;
    };

    // Readers of the zips that one target zip copies from, open for as long as it is written:
    // zips written side by side never share one.
    class SourceReaders {
    public:
        const RawSourceFile& Raw(const std::string& zipPath);
        UnzFileIndexed& Unz(const std::string& zipPath);

    private:
        std::map<std::string, std::unique_ptr<RawSourceFile>> _raw;   // for raw copies
        std::map<std::string, std::unique_ptr<UnzFileIndexed>> _unz;  // for recompressing
    };
    // A target zip written and closed, with its read-back running.
    struct WrittenZip {
        std::unique_ptr<ReadBack> readBack;
        std::vector<ZipEntryLayout> layout;  // as the structure check read it from disk
    };

    ZipInfo& FindZip(const std::string& path);
    void CheckPreconditions();
    void ClassifyMatchesByTargetZip();
    double ComputeProgressRatio() const;
    void Report(const std::string& message);
    void ProcessZipsWithoutRepacking();
    // `layout` gets the source's entries as the structure check read them.
    bool CanRenameWithoutRepacking(const ZipInfo& z, ZipInfo*& source, std::vector<ZipEntryLayout>& layout);
    void RenameWithoutRepacking(ZipInfo& z, ZipInfo& source, std::vector<ZipEntryLayout> layout);
    void ReadBackRenamedDownload(ZipInfo& z, ZipInfo& source, std::vector<ZipEntryLayout> layout);
    // What the reader of the kept download read while it was written, once stopped; nothing when
    // there was none or the renamed file is another one.
    std::vector<CheckedRange> CheckedWhileWritten(const std::string& keptPath, const std::string& renamedPath);
    void TakeRecordsOfRenamedZip(ZipInfo& z, ZipInfo& source);
    void RepackInBatches(const std::vector<ZipInfo*>& order);
    size_t BatchEnd(const std::vector<ZipInfo*>& order, size_t begin, int threads) const;
    void StartRepacking(ZipInfo& z);
    // On a worker; false when it stopped early because `stopping` was set.
    bool RepackZip(const ZipInfo& z, const std::atomic<bool>& stopping, WrittenZip& written) const;
    void CopyRawData(SourceReaders& readers, const FileMetainfo& record, const ZipWriter::EntryHeader& header,
                     ZipWriter& writer) const;
    void Recompress(SourceReaders& readers, const FileMetainfo& record, const FileMetainfo& target,
                    ZipWriter& writer) const;
    // `layout`: the zip's entries as the structure check read them from disk.
    void AnalyzeRepackedZip(ZipInfo& z, ReadBack& readBack, const std::vector<ZipEntryLayout>& layout);
    // The names of the entries, once each one's data is found where it was written.
    std::vector<std::string> EntryNamesInPlace(const ZipInfo& z, const std::vector<DataExtent>& extents,
                                               const std::vector<ZipEntryLayout>& layout) const;
    // Matches every entry, with the digests of its data as read back, against its target, and
    // takes its record from what was read.
    void ValidateRepackedZip(ZipInfo& z, const std::vector<DataExtent>& extents,
                             const std::vector<ExtentDigests>& digests, const std::vector<ZipEntryLayout>& layout);
    void ValidateFile(const FileMetainfo& target, const FileMetainfo& written) const;
    void ReduceOldZips();
    void ReduceZip(ZipInfo& z);
    void RemoveInBackground(const std::string& path);
    void FinishRemovals();
    // Gives checked zips their final names and deletes reduced old zips, each once the zips that
    // copied from it are in place; with `force`, all that are left (zips that copy from each other).
    void PlaceZips(bool force);
    bool OldFileMayGo(const ZipInfo& z, bool force) const;
    void PutInPlace(ZipInfo& z);
    void RewriteProvidedManifest();

    PlanSources& _sources;
    std::vector<Match> _matches;
    const UpdateType _type;
    std::map<std::string, std::shared_ptr<WrittenDataReader>> _readersOfKept;
    Executor& _executor;
    std::vector<ZipInfo> _zips;
    std::map<std::string, int> _zipIndex;  // zipPath -> position in _zips
    std::map<HashDigest, int> _hashCount;
    Manifest _repackedManifest;
    Manifest _reducedManifest;
    ProgressCallback _progressCallback;
    OldFiles _oldFiles;
    struct Removal {
        std::string path;
        int error = 0;  // errno, or 0
    };
    std::deque<Removal> _removals;  // where the removals leave their results
    TaskGroup _removing;            // last: waited for before anything else goes
};

}  // namespace Ferry
