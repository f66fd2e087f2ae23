#include "ferry/update/Repacker.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/OrderedJobs.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/update/ReadBack.h"
#include "ferry/zip/Deflate.h"
#include "ferry/zip/MinizipErrors.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipWriter.h"

namespace Ferry {

namespace {

// Zips written at once: writing separate files scales in the kernel on a few threads, and each
// holds a write buffer and a read-back of its own.
constexpr int MAX_ZIPS_AT_ONCE = 4;

bool IsLocalData(FileLocation location) {
    return location == FileLocation::InPlace || location == FileLocation::Local;
}

std::string TargetPlace(const FileMetainfo& target) {
    return GetFullPath(target.zipPath->abs, target.filename);
}

ZipWriter::EntryHeader HeaderOf(const FileMetainfo& file) {
    return {file.filename,  file.lastModTime,     file.compressionMethod,
            file.gpbitFlag, file.internalAttribs, file.externalAttribs};
}

// Offset of the compressed data that `record` names in `file`, from the entry's local header;
// the header must agree with the record on where the data lies and how it is compressed.
uint64_t LocateRawData(const RawSourceFile& file, const FileMetainfo& record) {
    uint8_t bytes[LocalFileHeader::SIZE];
    file.ReadAt(record.byterange[0], bytes, sizeof(bytes));
    LocalFileHeader header;
    header.Read(bytes, sizeof(bytes));
    uint64_t dataStart = uint64_t(record.byterange[0]) + header.FullSize();
    if (header.signature != LocalFileHeader::SIGNATURE || header.method != record.compressionMethod ||
        dataStart + record.compressedSize != record.byterange[1])
        g_logger->errorf(lcFailure, "Local header at offset %u of %s does not match the record of %s",
                         record.byterange[0], file.path().c_str(), record.filename.c_str());
    return dataStart;
}

// The record of an entry as the structure check read it back.
FileMetainfo RecordOf(const ZipEntryLayout& entry) {
    FileMetainfo record;
    record.filename = entry.name;
    record.lastModTime = entry.dosDate;
    record.compressionMethod = entry.method;
    record.gpbitFlag = entry.flags;
    record.internalAttribs = entry.internalAttribs;
    record.externalAttribs = entry.externalAttribs;
    record.compressedSize = entry.compressedSize;
    record.contentsSize = entry.uncompressedSize;
    record.crc32 = entry.crc;
    record.byterange[0] = entry.localHeaderOffset;
    record.byterange[1] = uint32_t(entry.dataStart + entry.compressedSize);
    return record;
}

// The checks an unpacking read makes, with the same errors.
void CheckInflated(const FileMetainfo& written, const ExtentDigests& digests) {
    if (digests.contentsSize != written.contentsSize)
        g_logger->errorf(lcFailure, "File %s has wrong uncompressed size: %u instead of %llu", written.filename.c_str(),
                         written.contentsSize, (unsigned long long)digests.contentsSize);
    if (digests.contentsCrc != written.crc32)
        FailMinizip(UNZ_CRCERROR, "reading", written.zipPath->abs, written.filename);
}

}  // namespace

const RawSourceFile& Repacker::SourceReaders::Raw(const std::string& zipPath) {
    std::unique_ptr<RawSourceFile>& reader = _raw[zipPath];
    if (!reader)
        reader = std::make_unique<RawSourceFile>(zipPath);
    return *reader;
}

UnzFileIndexed& Repacker::SourceReaders::Unz(const std::string& zipPath) {
    std::unique_ptr<UnzFileIndexed>& reader = _unz[zipPath];
    if (!reader) {
        auto opened = std::make_unique<UnzFileIndexed>();
        opened->Open(zipPath);
        reader = std::move(opened);
    }
    return *reader;
}

Repacker::Repacker(PlanSources& sources, std::vector<Match> matches, UpdateType type,
                   std::map<std::string, std::shared_ptr<WrittenDataReader>> readersOfKept,
                   const RepackSettings& settings)
    : _sources(sources),
      _matches(std::move(matches)),
      _type(type),
      _readersOfKept(std::move(readersOfKept)),
      _executor(*settings.executor),
      _progressCallback(settings.progress),
      _oldFiles(settings.oldFiles),
      _removing(*settings.executor) {}

void RepackZips(UpdatePlan plan, std::map<std::string, std::shared_ptr<WrittenDataReader>> readersOfKept,
                const RepackSettings& settings, PlanSources& sources) {
    const UpdateType type = plan.type();
    std::vector<int> sourceOf(size_t(plan.MatchCount()));
    for (int m = 0; m < plan.MatchCount(); m++) sourceOf[size_t(m)] = plan.SourceIndex(m);
    sources = std::move(plan).TakeSources();
    std::vector<Repacker::Match> matches(sourceOf.size());
    for (size_t m = 0; m < sourceOf.size(); m++) {
        matches[m].target = ManifestIter(sources.target, int(m));
        if (sourceOf[m] >= 0)
            matches[m].provided = ManifestIter(sources.provided, sourceOf[m]);
    }
    Repacker repacker(sources, std::move(matches), type, std::move(readersOfKept), settings);
    repacker.DoAll();
}

void Repacker::DoAll() {
    if (_progressCallback)
        _progressCallback(0.0, "Repacking started");
    CheckPreconditions();
    ClassifyMatchesByTargetZip();
    _repackedManifest.Clear();
    _reducedManifest.Clear();
    ProcessZipsWithoutRepacking();
    ReduceOldZips();
    // Largest first: the read-back of the last zips is the one that nothing else overlaps.
    std::vector<ZipInfo*> order;
    for (ZipInfo& z : _zips)
        if (z.managed && !z.matchIds.empty() && !z.repacked)
            order.push_back(&z);
    std::stable_sort(order.begin(), order.end(),
                     [](const ZipInfo* a, const ZipInfo* b) { return a->targetSize > b->targetSize; });
    RepackInBatches(order);
    PlaceZips(true);
    FinishRemovals();
    RewriteProvidedManifest();
    if (_progressCallback)
        _progressCallback(1.0, "Repacking finished");
}

Repacker::ZipInfo& Repacker::FindZip(const std::string& path) {
    auto found = _zipIndex.find(path);
    if (found == _zipIndex.end())
        FERRY_ASSERT(false);
    return _zips[found->second];
}

void Repacker::CheckPreconditions() {
    for (const Match& m : _matches) {
        std::string place = TargetPlace(*m.target);
        if (!m.provided)
            g_logger->errorf(lcFailure, "RepackZips: target file %s is not provided", place.c_str());
        if (!IsLocalData(m.provided->location))
            g_logger->errorf(lcFailure, "RepackZips: target file %s is not available locally", place.c_str());
        FERRY_ASSERT(_sources.managedZips.count(m.target->zipPath->abs));
    }
}

void Repacker::ClassifyMatchesByTargetZip() {
    std::set<std::string> paths = _sources.managedZips;
    Manifest& provided = _sources.provided;
    for (int i = 0; i < provided.size(); i++) {
        if (!IsLocalData(provided[i].location))
            continue;
        _hashCount[provided[i].compressedHash]++;
        paths.insert(provided[i].zipPath->abs);
    }
    for (const std::string& path : paths) {
        ZipInfo info;
        info.zipPath = path;
        info.managed = _sources.managedZips.count(path) > 0;
        info.repackedPath = PrefixFile(path, "__repacked__");
        info.reducedPath = PrefixFile(path, "__reduced__");
        info.oldFile = info.hadOldFile = info.managed && stdext::exists(path);
        _zipIndex[path] = int(_zips.size());
        _zips.push_back(std::move(info));
    }
    const Manifest& target = _sources.target;
    for (int i = 0; i < target.size(); i++) FindZip(target[i].zipPath->abs).targetSize += target[i].compressedSize;
    // Only local data is walked, reduced and counted; records of other locations (nullified
    // ones read from a manifest, say) may name zips that are not there at all.
    for (int i = 0; i < provided.size(); i++)
        if (IsLocalData(provided[i].location))
            FindZip(provided[i].zipPath->abs).provided.push_back(ManifestIter(provided, i));
    for (int m = 0; m < int(_matches.size()); m++) {
        const Match& match = _matches[m];
        FindZip(match.target->zipPath->abs).matchIds.push_back(m);
        ZipInfo& source = FindZip(match.provided->zipPath->abs);
        source.usedCnt++;
        source.consumers.insert(_zipIndex.at(match.target->zipPath->abs));
    }
}

double Repacker::ComputeProgressRatio() const {
    uint64_t done = 0, total = 0;
    for (const ZipInfo& z : _zips) {
        total += z.targetSize;
        if (z.repacked)
            done += z.targetSize;
    }
    return total == 0 ? 0.0 : double(done) / double(total);
}

void Repacker::Report(const std::string& message) {
    if (_progressCallback)
        _progressCallback(ComputeProgressRatio(), message.c_str());
}

void Repacker::ProcessZipsWithoutRepacking() {
    for (ZipInfo& z : _zips) {
        ZipInfo* source = nullptr;
        std::vector<ZipEntryLayout> layout;
        if (!z.matchIds.empty() && CanRenameWithoutRepacking(z, source, layout))
            RenameWithoutRepacking(z, *source, std::move(layout));
    }
    // A kept download that is repacked instead is read again by that repack.
    _readersOfKept.clear();
}

bool Repacker::CanRenameWithoutRepacking(const ZipInfo& z, ZipInfo*& source, std::vector<ZipEntryLayout>& layout) {
    const size_t n = z.matchIds.size();
    ZipInfo& s = FindZip(_matches[z.matchIds[0]].provided->zipPath->abs);
    // Another target's old zip stays until that target replaces it: it is copied, not moved.
    if (s.provided.size() != n || !s.managed || s.usedCnt != int(n) || (&s != &z && !s.matchIds.empty()))
        return false;
    std::map<uint32_t, int> matchByBegin;  // source begin offset -> match index
    for (int m : z.matchIds) {
        const FileMetainfo& p = *_matches[m].provided;
        if (p.zipPath->abs != s.zipPath || !matchByBegin.emplace(p.byterange[0], m).second)
            return false;
    }
    // The archive's own parser: minizip would read the same records an entry at a time, which
    // costs a download of 60,000 files a quarter of a second.
    layout = CheckZipStructure(s.zipPath);
    // A zip holding more files than its manifest lists would carry them into the target.
    if (layout.size() != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        const FileMetainfo file = RecordOf(layout[i]);
        // In the target's order: renamed, the zip must be the target byte for byte.
        auto found = matchByBegin.find(file.byterange[0]);
        if (found == matchByBegin.end() || found->second != z.matchIds[i])
            return false;
        const FileMetainfo& t = *_matches[found->second].target;
        if (t.filename != file.filename || t.lastModTime != file.lastModTime ||
            t.compressionMethod != file.compressionMethod || t.gpbitFlag != file.gpbitFlag ||
            t.internalAttribs != file.internalAttribs || t.externalAttribs != file.externalAttribs ||
            t.compressedSize != file.compressedSize || t.contentsSize != file.contentsSize || t.crc32 != file.crc32)
            return false;
    }
    source = &s;
    return true;
}

// A download renamed into place is validated like a repacked zip: every entry read back from disk
// and matched against its target, and its records taken from what was read. A zip that was already
// there (an unchanged archive renamed onto itself) was written by nothing in this update, and its
// records are those its analysis found: reading it back would only cost a run that changes nothing
// the time of reading the whole game.
// The zip is renamed straight to the final name once the old zip there may go (PlaceZips), never
// to a temporary name first: a kept download stays in the store until then, for a stop to keep.
void Repacker::RenameWithoutRepacking(ZipInfo& z, ZipInfo& s, std::vector<ZipEntryLayout> layout) {
    if (&s == &z)
        g_logger->infof(lcRenameZipWithoutRepack, "Keeping %s without repacking: it is the target already",
                        z.zipPath.c_str());
    else
        g_logger->infof(lcRenameZipWithoutRepack, "Renaming %s to %s without repacking...", s.zipPath.c_str(),
                        z.zipPath.c_str());
    CreateDirectoriesForFile(z.zipPath, _sources.root);
    z.repackedPath = s.zipPath;
    z.repacked = true;
    s.reduced = true;
    s.oldFile = false;  // it becomes z, or is z already
    if (_sources.keptZips.count(s.zipPath))
        ReadBackRenamedDownload(z, s, std::move(layout));
    else
        TakeRecordsOfRenamedZip(z, s);
    z.validated = true;
    Report(formatMessage("Renamed %s to %s", s.zipPath.c_str(), z.zipPath.c_str()));
}

// Guarantee kept here: every byte under the final name was read back from disk after the flush
// that made it durable, and matched its hash. The store's reader read what its flushes made
// durable while the download went on; what it read counts only for an extent it covered exactly,
// in this very file (its device and inode), which nothing writes after appending it: the seal
// only adds the central directory after the last byte. The rest, contents to inflate and a kept
// zip of an earlier run, are read back now. The reader only spares reading: the records and
// hashes are the same whatever it covered, so any thread count gives the same result; it writes
// nothing, so a stop anywhere leaves what it left before; and the file and its new name are
// still flushed here before anything old goes.
void Repacker::ReadBackRenamedDownload(ZipInfo& z, ZipInfo& s, std::vector<ZipEntryLayout> layout) {
    std::vector<DataExtent> extents;
    for (int m : z.matchIds) {
        const FileMetainfo& target = *_matches[m].target;
        const FileMetainfo& kept = *_matches[m].provided;
        extents.push_back({uint64_t(kept.byterange[1]) - kept.compressedSize, kept.compressedSize,
                           target.compressionMethod == 8 && kept.compressedHash != target.compressedHash});
    }
    // Its records name a file that is gone now; the read-back counts the copies again.
    for (ManifestIter& entry : s.provided) _hashCount[entry->compressedHash]--;
    const std::vector<std::string> names = EntryNamesInPlace(z, extents, layout);
    const std::vector<ReadBeforehand> early = ReadBeforehandOf(CheckedWhileWritten(s.zipPath, z.repackedPath), extents);
    std::vector<ExtentDigests> digests(extents.size());
    std::vector<size_t> unread;
    std::vector<DataExtent> unreadExtents;
    std::vector<std::string> unreadNames;
    for (size_t i = 0; i < extents.size(); i++) {
        if (early[i] == ReadBeforehand::Mismatched)
            g_logger->errorf(lcFailure, "Data of %s in %s, read back after it was flushed, does not match its hash",
                             names[i].c_str(), z.repackedPath.c_str());
        // The hash the data was found to have: the one its record carries, which it was written with.
        if (early[i] == ReadBeforehand::Matched && !extents[i].inflate) {
            digests[i].compressed = _matches[z.matchIds[i]].provided->compressedHash;
            continue;
        }
        unread.push_back(i);
        unreadExtents.push_back(extents[i]);
        unreadNames.push_back(names[i]);
    }
    g_logger->infof("Reading back %zu of the %zu files of %s, the rest were read back as they were written",
                    unread.size(), extents.size(), z.repackedPath.c_str());
    // Flushes the file and its new name even when nothing is left to read.
    ReadBack readBack(z.repackedPath, std::move(unreadExtents), _executor);
    std::vector<ExtentDigests> readNow = readBack.Finish(unreadNames);
    for (size_t j = 0; j < unread.size(); j++) digests[unread[j]] = std::move(readNow[j]);
    ValidateRepackedZip(z, extents, digests, layout);
    for (ManifestIter& entry : s.provided) entry->Nullify();
}

std::vector<CheckedRange> Repacker::CheckedWhileWritten(const std::string& keptPath, const std::string& renamedPath) {
    auto reader = _readersOfKept.find(keptPath);
    if (reader == _readersOfKept.end())
        return {};
    CheckedExtents checked = reader->second->Stop();
    _readersOfKept.erase(reader);
    struct stat info;
    if (stat(renamedPath.c_str(), &info) != 0 || uint64_t(info.st_dev) != checked.device ||
        uint64_t(info.st_ino) != checked.inode)
        return {};
    return std::move(checked.ranges);
}

void Repacker::TakeRecordsOfRenamedZip(ZipInfo& z, ZipInfo& s) {
    s.usedCnt = 0;
    std::map<uint32_t, int> copyByBegin;  // begin offset -> index in _repackedManifest
    for (ManifestIter& entry : s.provided) {
        entry->location = FileLocation::Repacked;
        copyByBegin[entry->byterange[0]] = _repackedManifest.size();
        _repackedManifest.AppendFile(*entry);
    }
    for (int m : z.matchIds) {
        Match& match = _matches[m];
        uint32_t begin = match.provided->byterange[0];
        match.provided->Nullify();
        match.provided = ManifestIter(_repackedManifest, copyByBegin.at(begin));
    }
}

// Zips are written side by side in batches, each zip on a worker of its own. Old data goes only
// between batches, once nothing is being written and every zip written so far is on disk; the
// zips of a batch are read back and checked, in order, while the next batch is written.
void Repacker::RepackInBatches(const std::vector<ZipInfo*>& order) {
    Executor& executor = _executor;
    const int threads = std::min(executor.Threads(), MAX_ZIPS_AT_ONCE);
    std::vector<WrittenZip> written(order.size());
    size_t checked = 0;  // zips of `order` read back and checked
    auto checkUpTo = [&](size_t end) {
        for (; checked < end; checked++) {
            WrittenZip& each = written[checked];
            AnalyzeRepackedZip(*order[checked], *each.readBack, each.layout);
            each = WrittenZip();
        }
    };
    // The error reported is the one that writing the zips one at a time in this order would meet
    // first: the jobs' errors are held until they are waited for, in order.
    for (size_t begin = 0; begin < order.size();) {
        const size_t end = BatchEnd(order, begin, threads);
        for (size_t i = begin; i < end; i++) StartRepacking(*order[i]);
        FinishRemovals();  // none runs while a zip of the batch is not on disk
        OrderedJobs jobs(executor, int(end - begin), threads, [&](int i, const std::atomic<bool>& stopping) {
            return RepackZip(*order[begin + size_t(i)], stopping, written[begin + size_t(i)]);
        });
        checkUpTo(begin);
        for (size_t i = begin; i < end; i++) {
            jobs.Wait(int(i - begin));
            order[i]->repacked = true;
            Report(formatMessage("Repacking %s...", order[i]->repackedPath.c_str()));
        }
        // Nothing under a final name goes while a zip written so far may not be on disk.
        for (size_t i = begin; i < end; i++) written[i].readBack->WaitFlushed();
        ReduceOldZips();
        PlaceZips(false);
        begin = end;
    }
    checkUpTo(order.size());
    ReduceOldZips();
    PlaceZips(false);
}

// A batch takes zips in order while their bytes fit on its threads in about the time of its first
// (and largest) zip: one batch is as long as its longest zip, and the next waits for it.
size_t Repacker::BatchEnd(const std::vector<ZipInfo*>& order, size_t begin, int threads) const {
    const uint64_t budget = order[begin]->targetSize * uint64_t(threads);
    uint64_t bytes = 0;
    size_t end = begin;
    while (end < order.size() && (end == begin || bytes + order[end]->targetSize <= budget))
        bytes += order[end++]->targetSize;
    return end;
}

void Repacker::StartRepacking(ZipInfo& z) {
    g_logger->infof(lcRepackZip, "Repacking %s...", z.repackedPath.c_str());
    Report(formatMessage("Repacking %s...", z.repackedPath.c_str()));
    CreateDirectoriesForFile(z.zipPath, _sources.root);
}

// Reads only what no other thread changes while zips are written: the plan's records of this
// zip's matches and their sources, which stay until the zip is checked.
bool Repacker::RepackZip(const ZipInfo& z, const std::atomic<bool>& stopping, WrittenZip& written) const {
    SourceReaders readers;
    ZipWriter writer(z.repackedPath);
    std::vector<bool> recompressed(z.matchIds.size());
    for (size_t i = 0; i < z.matchIds.size(); i++) {
        if (stopping)
            return false;
        const FileMetainfo& t = *_matches[z.matchIds[i]].target;
        const FileMetainfo& p = *_matches[z.matchIds[i]].provided;
        bool raw = p.compressedHash == t.compressedHash ||
                   (_type == UpdateType::SameContents && t.compressionMethod == p.compressionMethod &&
                    t.gpbitFlag == p.gpbitFlag);
        if (raw)
            CopyRawData(readers, p, HeaderOf(t), writer);
        else
            Recompress(readers, p, t, writer);
        recompressed[i] = !raw;
    }
    writer.Close();
    // Deflated data that is not the target's own bytes proves its contents only once inflated.
    std::vector<DataExtent> extents(z.matchIds.size());
    for (size_t i = 0; i < extents.size(); i++) {
        const Match& match = _matches[z.matchIds[i]];
        bool targetBytes = !recompressed[i] && match.provided->compressedHash == match.target->compressedHash;
        extents[i] = {writer.DataPlaces()[i].offset, writer.DataPlaces()[i].size,
                      match.target->compressionMethod == 8 && !targetBytes};
    }
    // Old zips are deleted once their data is copied here: the copy must outlast a power cut.
    written.readBack = std::make_unique<ReadBack>(z.repackedPath, std::move(extents), _executor);
    written.layout = CheckZipStructure(z.repackedPath);
    return true;
}

// The entry's headers are written from the source record, which describes the bytes copied: a
// record that does not fit its target then fails the validation after the repack.
void Repacker::CopyRawData(SourceReaders& readers, const FileMetainfo& record, const ZipWriter::EntryHeader& header,
                           ZipWriter& writer) const {
    const RawSourceFile& file = readers.Raw(record.zipPath->abs);
    uint64_t dataStart = LocateRawData(file, record);
    writer.CopyRawEntry(header, record.crc32, record.contentsSize, file, dataStart, record.compressedSize);
}

void Repacker::Recompress(SourceReaders& readers, const FileMetainfo& record, const FileMetainfo& target,
                          ZipWriter& writer) const {
    const std::string& zipPath = record.zipPath->abs;
    UnzFileIndexed& reader = readers.Unz(zipPath);
    reader.LocateByByterange(record.byterange[0], record.byterange[1]);
    CheckMinizip(unzOpenCurrentFile(reader), "opening", zipPath, record.filename);
    uint32_t crc = 0, size = 0;
    writer.BeginEntry(HeaderOf(target));
    RecompressCurrentEntry(
        reader, target.compressionMethod, CompressionLevelFromGpFlags(target.gpbitFlag),
        [&](const void* data, size_t bytes) { writer.WriteEntryData(data, bytes); }, crc, size, zipPath,
        record.filename);
    writer.EndEntry(crc, size);
    CheckMinizip(unzCloseCurrentFile(reader), "reading", zipPath, record.filename);
}

// Every entry is read back from disk rather than taken on the source record's word, which may
// come from a manifest nobody checked: the end record, the central directory and the local
// headers by the structure check, the compressed data by the read-back. Compressed bytes equal
// to the target's prove the contents too; deflated data expected to differ was inflated and
// hashed in the same read, and anything else that differs is unpacked and hashed here.
void Repacker::AnalyzeRepackedZip(ZipInfo& z, ReadBack& readBack, const std::vector<ZipEntryLayout>& layout) {
    const std::vector<DataExtent>& extents = readBack.extents();
    const std::vector<ExtentDigests> digests = readBack.Finish(EntryNamesInPlace(z, extents, layout));
    ValidateRepackedZip(z, extents, digests, layout);
    z.validated = true;
}

std::vector<std::string> Repacker::EntryNamesInPlace(const ZipInfo& z, const std::vector<DataExtent>& extents,
                                                     const std::vector<ZipEntryLayout>& layout) const {
    if (layout.size() != extents.size())
        g_logger->errorf(lcFailure, "Repacked zip %s holds %zu files instead of %zu", z.repackedPath.c_str(),
                         layout.size(), extents.size());
    std::vector<std::string> names(layout.size());
    for (size_t i = 0; i < layout.size(); i++) {
        if (layout[i].dataStart != extents[i].offset || layout[i].compressedSize != extents[i].size)
            g_logger->errorf(lcFailure, "Repacked zip %s holds the data of %s elsewhere than it was written",
                             z.repackedPath.c_str(), layout[i].name.c_str());
        names[i] = layout[i].name;
    }
    return names;
}

void Repacker::ValidateRepackedZip(ZipInfo& z, const std::vector<DataExtent>& extents,
                                   const std::vector<ExtentDigests>& digests,
                                   const std::vector<ZipEntryLayout>& layout) {
    const Shared<PathAR> writtenPath = PathAR::FromAbs(z.repackedPath, _sources.root);
    std::unique_ptr<UnzFileHolder> reader;  // only for data that differs where it was not expected to
    for (size_t i = 0; i < layout.size(); i++) {
        int m = z.matchIds[i];
        Match& match = _matches[m];
        const FileMetainfo& target = *match.target;
        const FileMetainfo& source = *match.provided;
        FileMetainfo written = RecordOf(layout[i]);
        written.zipPath = writtenPath;
        written.location = FileLocation::Repacked;
        written.package = target.package;
        written.compressedHash = digests[i].compressed;
        if (written.compressedHash == target.compressedHash) {
            written.contentsHash = target.contentsHash;
        } else if (extents[i].inflate) {
            CheckInflated(written, digests[i]);
            written.contentsHash = digests[i].contents;
        } else {
            if (!reader)
                reader = std::make_unique<UnzFileHolder>(z.repackedPath);
            unz_file_pos position{layout[i].centralHeaderOffset, uLong(i)};
            CheckMinizip(unzGoToFilePos(*reader, &position), "going to an entry of", z.repackedPath);
            FileMetainfo inflated;
            inflated.zipPath = writtenPath;
            AnalyzeCurrentFile(*reader, inflated, true, false);
            written.contentsHash = inflated.contentsHash;
        }
        ValidateFile(target, written);

        ZipInfo& sourceZip = FindZip(source.zipPath->abs);
        int& usedCnt = sourceZip.usedCnt;
        usedCnt--;
        FERRY_ASSERT(usedCnt >= 0);
        _hashCount[written.compressedHash]++;
        match.provided = ManifestIter(_repackedManifest, _repackedManifest.size());
        _repackedManifest.AppendFile(written);
    }
}

void Repacker::ValidateFile(const FileMetainfo& target, const FileMetainfo& written) const {
    std::string place = GetFullPath(written.zipPath->abs, written.filename);
    const char* at = place.c_str();
    bool exact = _type == UpdateType::BitwiseExact;
    if (written.filename != target.filename)
        g_logger->errorf(lcFailure, "Wrong filename of %s after repack: need %s", at, target.filename.c_str());
    if (written.contentsHash != target.contentsHash)
        g_logger->errorf(lcFailure, "Wrong contents hash of %s after repack", at);
    if (written.contentsSize != target.contentsSize)
        g_logger->errorf(lcFailure, "Wrong contents size of %s after repack", at);
    if (written.crc32 != target.crc32)
        g_logger->errorf(lcFailure, "Wrong crc32 of %s after repack: %08x instead of %08x", at, written.crc32,
                         target.crc32);
    if (exact && written.compressedHash != target.compressedHash)
        g_logger->errorf(lcFailure, "Wrong compressed hash of %s after repack", at);
    if (exact && written.compressedSize != target.compressedSize)
        g_logger->errorf(lcFailure, "Wrong compressed size of %s after repack", at);
    if (written.compressionMethod != target.compressionMethod)
        g_logger->errorf(lcFailure, "Wrong compression method of %s after repack", at);
    if (written.gpbitFlag != target.gpbitFlag)
        g_logger->errorf(lcFailure, "Wrong flags of %s after repack", at);
    if (written.lastModTime != target.lastModTime)
        g_logger->errorf(lcFailure, "Wrong modification time of %s after repack", at);
    if (written.internalAttribs != target.internalAttribs)
        g_logger->errorf(lcFailure, "Wrong internal attribs of %s after repack", at);
    if (written.externalAttribs != target.externalAttribs)
        g_logger->errorf(lcFailure, "Wrong external attribs of %s after repack", at);
}

void Repacker::ReduceOldZips() {
    for (ZipInfo& z : _zips)
        if (z.managed && !z.reduced && z.usedCnt < 1)
            ReduceZip(z);
}

void Repacker::ReduceZip(ZipInfo& z) {
    if (_oldFiles == OldFiles::Drop && stdext::exists(z.zipPath)) {
        // Nothing reads from it any more, and no target needs what only it holds: PlaceZips
        // deletes or replaces it.
        for (ManifestIter& entry : z.provided) entry->Nullify();
    } else if (stdext::exists(z.zipPath)) {
        std::map<std::pair<uint32_t, uint32_t>, std::vector<ManifestIter>> byRange;
        for (const ManifestIter& entry : z.provided)
            byRange[{entry->byterange[0], entry->byterange[1]}].push_back(entry);

        std::vector<ManifestIter> kept;
        {
            UnzFileHolder reader(z.zipPath);
            RawSourceFile sourceFile(z.zipPath);
            std::unique_ptr<ZipWriter> writer;
            int result = unzGoToFirstFile(reader);
            for (; result == UNZ_OK; result = unzGoToNextFile(reader)) {
                uint32_t begin = 0, dataStart = 0, end = 0;
                unzGetCurrentFilePosition(reader, z.zipPath, &begin, &dataStart, &end);
                auto found = byRange.find({begin, end});
                if (found == byRange.end())
                    continue;  // data no manifest knows of
                if (found->second.size() > 1)
                    g_logger->errorf(lcFailure, "Provided manifest of %s has duplicate byteranges", z.zipPath.c_str());
                const ManifestIter& entry = found->second[0];
                unz_file_info64 info;
                std::string name;
                ReadCurrentEntryInfo(reader, z.zipPath, info, name);
                int& count = _hashCount[entry->compressedHash];
                if (count != 1) {
                    count--;
                    continue;
                }
                if (!writer) {
                    FinishRemovals();  // none runs while this copy is not on disk
                    writer = std::make_unique<ZipWriter>(z.reducedPath);
                }
                ZipWriter::EntryHeader header{name,
                                              uint32_t(info.dosDate),
                                              uint16_t(info.compression_method),
                                              uint16_t(info.flag),
                                              uint16_t(info.internal_fa),
                                              uint32_t(info.external_fa)};
                writer->CopyRawEntry(header, uint32_t(info.crc), uint32_t(info.uncompressed_size), sourceFile,
                                     dataStart, uint32_t(info.compressed_size));
                kept.push_back(entry);
            }
            if (result != UNZ_END_OF_LIST_OF_FILE)
                FailMinizip(result, "listing the entries of", z.zipPath);
            if (writer) {
                writer->Close();
                SyncFileToDisk(z.reducedPath);  // holds the last copies; z is deleted next
            }
        }
        if (!kept.empty()) {
            UnzFileHolder reader(z.reducedPath);
            const Shared<PathAR> reducedPath = PathAR::FromAbs(z.reducedPath, _sources.root);
            for (size_t i = 0; i < kept.size(); i++) {
                CheckMinizip(i == 0 ? unzGoToFirstFile(reader) : unzGoToNextFile(reader), "listing the entries of",
                             z.reducedPath);
                FileMetainfo entry;
                entry.zipPath = reducedPath;
                entry.location = FileLocation::Reduced;
                entry.package = kept[i]->package;
                entry.contentsHash = kept[i]->contentsHash;
                entry.compressedHash = kept[i]->compressedHash;
                AnalyzeCurrentFile(reader, entry, false, false);
                _reducedManifest.AppendFile(entry);
            }
        }
        for (ManifestIter& entry : z.provided) entry->Nullify();
    }
    z.reduced = true;
}

// Freeing a large file's blocks and cached pages takes a while: it runs beside the read-back,
// and ends before the next zip is written and before the renames.
void Repacker::RemoveInBackground(const std::string& path) {
    _removals.push_back({path});
    Removal* removal = &_removals.back();
    _removing.Run([removal] { removal->error = remove(removal->path.c_str()) == 0 ? 0 : errno; });
}

void Repacker::FinishRemovals() {
    _removing.Wait();
    std::deque<Removal> removals = std::move(_removals);
    _removals.clear();
    std::set<std::string> directories;
    for (const Removal& removal : removals) {
        if (removal.error)
            g_logger->errorf(lcFailure, "Failed to remove file %s (%s)", removal.path.c_str(),
                             SystemErrorText(removal.error).c_str());
        directories.insert(Dirname(removal.path));
    }
    // An old archive that a power cut brings back would be loaded beside the new version.
    for (const std::string& directory : directories) SyncDirectory(directory);
}

void Repacker::PlaceZips(bool force) {
    for (bool placed = true; placed;) {
        placed = false;
        for (ZipInfo& z : _zips) {
            if (!z.matchIds.empty() && !z.inPlace && z.validated && OldFileMayGo(z, force)) {
                PutInPlace(z);
                placed = true;
            } else if (z.matchIds.empty() && z.oldFile && OldFileMayGo(z, force)) {
                RemoveInBackground(z.zipPath);
                z.oldFile = false;
                placed = true;
            }
        }
    }
    if (!force)
        return;
    for (ZipInfo& z : _zips) {
        // Every target zip is checked by now and every managed zip reduced; anything else would
        // leave a target under its temporary name while reporting success.
        FERRY_ASSERT(z.matchIds.empty() ? !z.oldFile : z.inPlace);
        if (z.matchIds.empty() && z.repacked)
            RemoveFile(z.repackedPath);
    }
}

bool Repacker::OldFileMayGo(const ZipInfo& z, bool force) const {
    if (!z.oldFile)
        return true;
    if (!z.reduced)
        return false;
    for (int consumer : z.consumers)
        if (&_zips[size_t(consumer)] != &z && !_zips[size_t(consumer)].inPlace && !force)
            return false;
    return true;
}

void Repacker::PutInPlace(ZipInfo& z) {
    // One rename over the old zip: the name holds the old zip or the new one at every moment. A
    // file that appeared at a new zip's name meanwhile is not ours to replace.
    if (!z.hadOldFile && stdext::exists(z.zipPath))
        g_logger->errorf(lcFailure, "Zip %s exists immediately before renaming repacked file", z.zipPath.c_str());
    if (z.repackedPath != z.zipPath)
        RenameFile(z.repackedPath, z.zipPath);
    z.oldFile = false;
    z.inPlace = true;
    const Shared<PathAR> finalPath = PathAR::FromAbs(z.zipPath, _sources.root);
    for (int m : z.matchIds) {
        Match& match = _matches[m];
        match.provided->zipPath = finalPath;
        match.provided->location = FileLocation::InPlace;
    }
}

void Repacker::RewriteProvidedManifest() {
    Manifest result;
    result.AppendManifest(_repackedManifest);
    result.AppendManifest(_reducedManifest);
    const Manifest& old = _sources.provided;
    for (int i = 0; i < old.size(); i++)
        if (old[i].location != FileLocation::Nowhere)
            result.AppendFile(old[i]);
    _sources.provided = std::move(result);
    _matches.clear();
}

}  // namespace Ferry
