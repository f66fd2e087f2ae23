#include "ferry/update/DownloadStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Hash.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/zip/CentralDirectory.h"
#include "ferry/zip/ZipRecords.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

const char* const DOWNLOAD_STORE_DIR = ".ferry/downloads";

namespace {

const char* const PART_SUFFIX = ".part";
const char* const JOURNAL_SUFFIX = ".journal";
const char* const KEPT_SUFFIX = ".kept";
const char* const JOURNAL_HEADER = "ferry download journal 2\n";
// Before "synced" lines: every line was written only once its data was durable.
const char* const JOURNAL_HEADER_SYNCED_LINES = "ferry download journal 1\n";
const char* const SYNCED_PREFIX = "synced ";
constexpr size_t MAX_STEM_NAME = 64;
// Made durable at least this often, so that a power cut costs little more than this.
constexpr uint64_t CHECKPOINT_BYTES = 4u << 20;
constexpr std::chrono::milliseconds CHECKPOINT_INTERVAL{1000};
// While a flush is still running the next one waits, unless this much more is not durable: a
// disk slower than the download then holds the writing back.
constexpr uint64_t MAX_UNSYNCED_BYTES = 32u << 20;
// Written data is handed to the disk in steps of this size, so that a checkpoint's flush finds
// little left to write.
constexpr uint64_t WRITEBACK_STEP = 2u << 20;

std::string StoreDir(const std::string& rootDir) {
    return rootDir + "/" + DOWNLOAD_STORE_DIR;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // Strictly longer, so a name that is nothing but the suffix does not match.
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The store must be a directory of the install directory: a link the player left under its name
// is used only while it resolves inside, never to send the downloads elsewhere.
void RefuseNonDirectory(const std::string& path, const std::string& rootDir) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        g_logger->errorf(lcFailure, "Failed to create directory %s (%s)", path.c_str(), SystemErrorText(errno).c_str());
    if (S_ISLNK(info.st_mode))
        CheckDirectoryInsideRoot(path + "/", rootDir);
    if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) != 0)
        info.st_mode = 0;  // a dangling link
    if (!S_ISDIR(info.st_mode))
        g_logger->errorf(lcFailure, "Refusing to keep downloads in %s: it is not a directory", path.c_str());
}

void EnsureStoreDir(const std::string& rootDir) {
    // Parent first: the inner directory can only be made inside it, and the parent has been
    // checked before anything is created beneath it.
    for (const std::string& dir : {rootDir + "/.ferry", StoreDir(rootDir)}) {
        CreateDir(dir);
        RefuseNonDirectory(dir, rootDir);
    }
}

// Letters, digits and ".-_" of the archive's file name: readable, and safe in any shell.
std::string StemName(const std::string& archiveName) {
    std::string name = GetFilename(archiveName);
    // Works byte by byte, so "data (1).zip" becomes "data__1_.zip". The cast keeps bytes above 127
    // from reaching isalnum as negative values, which it does not accept.
    for (char& c : name)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
            c = '_';
    return name.substr(0, MAX_STEM_NAME);
}

// "<number>_<name>": the only stems this store makes.
bool IsOwnStem(const std::string& name) {
    // At least one digit and then an underscore: "0_base.zip.part" passes, "base.zip.part" and
    // "12.part" do not.
    size_t digits = 0;
    while (digits < name.size() && isdigit((unsigned char)name[digits])) digits++;
    return digits > 0 && digits < name.size() && name[digits] == '_';
}

bool Exists(const std::string& path) {
    struct stat info;
    // lstat, so that a dangling link also counts as a name already taken.
    return lstat(path.c_str(), &info) == 0;
}

void WriteAll(int fd, const void* data, size_t bytes, const std::string& path) {
    const char* at = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t written = write(fd, at, bytes);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            g_logger->errorf(lcFailure, "Failed to write file %s (%s)", path.c_str(),
                             written < 0 ? SystemErrorText(errno).c_str() : "nothing written");
        at += written;
        bytes -= size_t(written);
    }
}

int OpenNew(const std::string& path, int access) {
    int fd = open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path.c_str(),
                         SystemErrorText(errno).c_str());
    return fd;
}

void SyncData(int fd, const std::string& path) {
    // EINVAL: a file system without sync support, where there is nothing to wait for.
    if (fd >= 0 && fdatasync(fd) != 0 && errno != EINVAL)
        g_logger->errorf(lcFailure, "Failed to flush %s to disk (%s)", path.c_str(), SystemErrorText(errno).c_str());
}

// Where the compressed data of a file appended at `offset` lies, from its local header; false for
// bytes that do not start with one.
bool DataExtentOf(const void* data, uint32_t bytes, uint32_t offset, const HashDigest& hash, ExpectedExtent& extent) {
    LocalFileHeader header;
    if (!header.Read(static_cast<const uint8_t*>(data), bytes))
        return false;
    const uint64_t headerSize = header.FullSize();
    if (header.signature != LocalFileHeader::SIGNATURE || headerSize > bytes)
        return false;
    extent = {offset + headerSize, uint32_t(bytes - headerSize), hash};
    return true;
}

void RemoveIfPresent(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        g_logger->errorf(lcFailure, "Failed to remove file %s (%s)", path.c_str(), SystemErrorText(errno).c_str());
}

// Whatever stands at a name inside the store, a directory tree included; a link is removed, never
// followed.
void RemoveStoreEntry(const std::string& path) {
    try {
        stdext::remove_all(path);
    } catch (const stdext::filesystem_error& e) {
        g_logger->errorf(lcFailure, "Failed to remove %s (%s)", path.c_str(), e.what());
    }
}

// "offset length internalAttribs externalAttribs hash", each number plain digits that fit its field:
// a line that is not as written ends the journal there.
bool ParseRecord(const std::string& line, JournalRecord& record) {
    std::vector<std::string> words;
    stdext::split(words, line, " ");
    uint32_t offset = 0, length = 0, externalAttribs = 0;
    uint16_t internalAttribs = 0;
    if (words.size() != 5 || ParseDecimal(words[0], offset) != NumberFault::None ||
        ParseDecimal(words[1], length) != NumberFault::None ||
        ParseDecimal(words[2], internalAttribs) != NumberFault::None ||
        ParseDecimal(words[3], externalAttribs) != NumberFault::None || words[4].size() != HashDigest::HEX_LENGTH ||
        words[4].find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    record.offset = offset;
    record.length = length;
    record.internalAttribs = internalAttribs;
    record.externalAttribs = externalAttribs;
    record.compressedHash.Parse(words[4].c_str());
    return true;
}

// Whether the bytes of `record` in the part file are still the verified file it was written as:
// a local header and the data whose hash it records.
bool RecordHoldsUp(int part, const JournalRecord& record) {
    std::vector<uint8_t> bytes(record.length);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = pread(part, bytes.data() + got, bytes.size() - got, off_t(record.offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    LocalFileHeader header;
    if (!header.Read(bytes.data(), bytes.size()) || header.signature != LocalFileHeader::SIGNATURE ||
        header.FullSize() > bytes.size())
        return false;
    const uint64_t headerSize = header.FullSize();
    return Hasher().Update(bytes.data() + headerSize, bytes.size() - headerSize).Finalize() == record.compressedHash;
}

// The records up to the first one that is not synced and whose bytes do not hold up: a power cut
// may have kept a line but not the data it vouched for.
void DropRecordsNotHeldUp(const std::string& partPath, std::vector<JournalRecord>& records) {
    size_t first = 0;
    while (first < records.size() && records[first].synced) first++;
    if (first == records.size())
        return;
    UniqueFd part(OpenRegularFile(partPath, O_RDONLY));
    size_t kept = first;
    while (part && kept < records.size() && RecordHoldsUp(part.get(), records[kept])) kept++;
    if (kept < records.size())
        g_logger->infof("Part file %s holds %zu of its %zu journaled files", partPath.c_str(), kept, records.size());
    records.resize(kept);
}

// Cuts the part file after the last journaled byte that holds up, adds the central directory and gives it the
// kept name; the journal goes last, so that a stop at any point here is sealed again next time.
std::string SealPart(const std::string& partPath, const std::string& journalPath, const std::string& keptPath) {
    std::vector<JournalRecord> records = ReadDownloadJournal(journalPath);
    DropRecordsNotHeldUp(partPath, records);
    struct stat info;
    const uint64_t size = stat(partPath.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
    // A part file cut shorter than its journal keeps the files it still holds whole.
    const size_t journaled = records.size();
    while (!records.empty() && uint64_t(records.back().offset) + records.back().length > size) records.pop_back();
    if (records.size() < journaled)
        g_logger->warningf("%s is shorter than its journal: %zu of its %zu files are kept", partPath.c_str(),
                           records.size(), journaled);
    uint64_t end = records.empty() ? 0 : uint64_t(records.back().offset) + records.back().length;
    if (records.empty()) {
        RemoveIfPresent(partPath);
        RemoveIfPresent(journalPath);
        return "";
    }
    if (truncate(partPath.c_str(), off_t(end)) != 0)
        g_logger->errorf(lcFailure, "Failed to truncate %s (%s)", partPath.c_str(), SystemErrorText(errno).c_str());
    std::vector<FileAttribInfo> attribs;
    for (const JournalRecord& record : records)
        attribs.push_back({record.offset, record.externalAttribs, record.internalAttribs});
    minizipAddCentralDirectory(partPath.c_str(), attribs);
    RenameFile(partPath, keptPath);
    RemoveIfPresent(journalPath);
    return keptPath;
}

// Collects all names before the callers start deleting, so the directory does not change while it
// is being read. Sorting puts ".journal" before ".kept" before ".part" for one stem. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> ListStore(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return names;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<JournalRecord> ReadDownloadJournal(const std::string& journalPath) {
    std::vector<JournalRecord> records;
    // Only a regular file: a FIFO left under the name would hold the run forever.
    UniqueFd fd(OpenRegularFile(journalPath, O_RDONLY));
    FILE* file = fd ? fdopen(fd.get(), "rb") : nullptr;
    if (!file)
        return records;
    fd.release();  // the stream's now
    std::string text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, got);
    fclose(file);
    const bool allSynced = text.compare(0, strlen(JOURNAL_HEADER_SYNCED_LINES), JOURNAL_HEADER_SYNCED_LINES) == 0;
    if (!allSynced && text.compare(0, strlen(JOURNAL_HEADER), JOURNAL_HEADER) != 0)
        return records;
    uint64_t end = 0;
    size_t at = strlen(JOURNAL_HEADER);
    size_t synced = 0;  // records before this one are durable
    while (true) {
        size_t newline = text.find('\n', at);
        if (newline == std::string::npos)
            break;  // a line cut off by the stop
        const std::string line = text.substr(at, newline - at);
        at = newline + 1;
        if (!allSynced && line.compare(0, strlen(SYNCED_PREFIX), SYNCED_PREFIX) == 0) {
            // Written by a flush beside the appending: lines of later files may come before it.
            uint64_t durableEnd = 0;
            if (ParseDecimal(line.substr(strlen(SYNCED_PREFIX)), durableEnd) != NumberFault::None || durableEnd > end)
                break;
            while (synced < records.size() && uint64_t(records[synced].offset) + records[synced].length <= durableEnd)
                records[synced++].synced = true;
            continue;
        }
        JournalRecord record;
        if (!ParseRecord(line, record) || record.offset != end || record.length == 0 ||
            end + record.length > UINT32_MAX)
            break;
        end += record.length;
        record.synced = allSynced;
        records.push_back(record);
    }
    return records;
}

DownloadStoreWriter::DownloadStoreWriter(Executor& executor, const std::string& rootDir, const std::string& archiveName,
                                         std::shared_ptr<WrittenDataReaders> readers)
    : _rootDir(rootDir), _checkpointAt(std::chrono::steady_clock::now()), _checkpoint(executor) {
    EnsureStoreDir(rootDir);
    const std::string dir = StoreDir(rootDir), name = StemName(archiveName);
    for (int n = 0; !_part; n++) {
        std::string stem = dir + "/" + std::to_string(n) + "_" + name;
        if (Exists(stem + JOURNAL_SUFFIX) || Exists(stem + KEPT_SUFFIX))
            continue;
        _part.Reset(OpenNew(stem + PART_SUFFIX, readers ? O_RDWR : O_WRONLY));
        if (!_part)
            continue;
        _partPath = stem + PART_SUFFIX;
        _journalPath = stem + JOURNAL_SUFFIX;
        _keptPath = stem + KEPT_SUFFIX;
    }
    if (readers)
        _reader = std::make_shared<WrittenDataReader>(_part.get(), std::move(readers));
    _journal.Reset(OpenNew(_journalPath, O_WRONLY | O_APPEND));
    if (!_journal)
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\": it exists", _journalPath.c_str());
    WriteAll(_journal.get(), JOURNAL_HEADER, strlen(JOURNAL_HEADER), _journalPath);
    // The names too: a flushed journal under a name a power cut takes vouches for nothing.
    SyncDirectory(dir);
}

DownloadStoreWriter::~DownloadStoreWriter() {
    // Dropped unsealed (a failure elsewhere): what was verified stays for the next run to seal.
    if (!_sealed)
        FinishCheckpoints(true);
}

uint32_t DownloadStoreWriter::Append(const void* data, uint32_t bytes, uint16_t internalAttribs,
                                     uint32_t externalAttribs, const HashDigest& compressedHash, JournalLine when) {
    if (_sealed || _broken || bytes == 0)
        g_logger->errorf(lcFailure, "Nothing can be appended to %s (%s)", _partPath.c_str(),
                         _sealed   ? "sealed"
                         : _broken ? "an earlier write failed"
                                   : "no bytes");
    if (_end + bytes > MAX_ZIP_ARCHIVE_SIZE)
        g_logger->errorf(lcFailure, "Zip file %s would grow past %llu bytes (not supported)", _partPath.c_str(),
                         (unsigned long long)MAX_ZIP_ARCHIVE_SIZE);
    const uint32_t offset = uint32_t(_end);
    // After a failed write the file ends who knows where: only the journal vouches for it.
    _broken = true;
    WriteAll(_part.get(), data, bytes, _partPath);
    _end += bytes;
    // At once, so that a kill loses no verified file; a flush later says it is durable.
    char line[128];
    int length = snprintf(line, sizeof(line), "%u %u %u %u ", offset, bytes, unsigned(internalAttribs),
                          unsigned(externalAttribs));
    compressedHash.HexTo(line + length);
    length += int(HashDigest::HEX_LENGTH);
    line[length++] = '\n';
    _unwrittenLines.append(line, size_t(length));
    if (when == JournalLine::Now)
        Journal();
    ExpectedExtent extent;
    if (_reader && DataExtentOf(data, bytes, offset, compressedHash, extent))
        _unflushedData.push_back(extent);
    if (_end - _writebackStart >= WRITEBACK_STEP) {
        // Only a hint: the checkpoint's flush is what makes the data durable.
        sync_file_range(_part.get(), off_t(_writebackStart), off_t(_end - _writebackStart), SYNC_FILE_RANGE_WRITE);
        _writebackStart = _end;
    }
    const uint64_t unsynced = _end - _checkpointStart;
    if (unsynced >= MAX_UNSYNCED_BYTES ||
        (!_flushing.load(std::memory_order_acquire) &&
         (unsynced >= CHECKPOINT_BYTES || std::chrono::steady_clock::now() - _checkpointAt >= CHECKPOINT_INTERVAL)))
        StartCheckpoint();
    _broken = false;
    return offset;
}

void DownloadStoreWriter::Journal() {
    if (_unwrittenLines.empty())
        return;
    if (_journalFailure)
        Rethrow(_journalFailure);
    const std::string lines = std::move(_unwrittenLines);
    _unwrittenLines.clear();
    try {
        WriteAll(_journal.get(), lines.data(), lines.size(), _journalPath);
    } catch (...) {
        // The journal may end in a torn line, which nothing may follow.
        _journalFailure = std::current_exception();
        throw;
    }
}

void DownloadStoreWriter::StartCheckpoint() {
    // One flush at a time: the lines reach the journal in order, and a disk slower than the
    // download holds the writing back by one checkpoint at most.
    if (std::exception_ptr failure = FinishCheckpoints(false))
        Rethrow(failure);
    // A synced line covers only files whose lines came before it.
    Journal();
    _checkpointStart = _end;
    _checkpointAt = std::chrono::steady_clock::now();
    _flushing.store(true, std::memory_order_release);
    _checkpoint.Run([this, end = _end, data = std::move(_unflushedData)]() mutable {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false, std::memory_order_release); }
        } done{_flushing};
        SyncData(_part.get(), _partPath);
        WriteSyncedLine(end);
        SyncData(_journal.get(), _journalPath);
        // Only what is durable, which the seal keeps; queued only, so that the next flush never
        // waits for the reading.
        if (_reader)
            _reader->Add(std::move(data));
    });
    _unflushedData.clear();
}

std::exception_ptr DownloadStoreWriter::FinishCheckpoints(bool all) {
    if (std::exception_ptr failure = _checkpoint.Join())
        _journalFailure = failure;
    // After a failed flush the journal may end in a torn line, which nothing may follow.
    if (!_journalFailure && all && _end > _checkpointStart) {
        try {
            ErrorsHeldHere held;  // reported by the caller, or not at all when the writer is dropped
            Journal();
            SyncData(_part.get(), _partPath);
            WriteSyncedLine(_end);
            if (_reader)
                _reader->Add(std::move(_unflushedData));
        } catch (...) {
            _journalFailure = std::current_exception();
        }
        _checkpointStart = _end;
        _unflushedData.clear();
    }
    return _journalFailure;
}

void DownloadStoreWriter::WriteSyncedLine(uint64_t end) {
    const std::string line = SYNCED_PREFIX + std::to_string(end) + "\n";
    WriteAll(_journal.get(), line.data(), line.size(), _journalPath);
}

std::string DownloadStoreWriter::Seal() {
    if (_sealed)
        return Exists(_keptPath) ? _keptPath : "";
    // A file whose write failed has no line: those before it are journaled all the same.
    const std::exception_ptr failure = FinishCheckpoints(true);
    // Both are on disk as far as they need to be: a failed close loses nothing journaled.
    _part.Reset();
    _journal.Reset();
    _sealed = true;
    if (failure)
        Rethrow(failure);
    return SealPart(_partPath, _journalPath, _keptPath);
}

std::vector<std::string> RecoverDownloadStore(const std::string& rootDir) {
    const std::string dir = StoreDir(rootDir);
    std::vector<std::string> kept;
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0)
        return kept;
    RefuseNonDirectory(rootDir + "/.ferry", rootDir);
    RefuseNonDirectory(dir, rootDir);
    for (const std::string& name : ListStore(dir)) {
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        // The store is a cache: what it cannot use is removed, the name never followed.
        if (!S_ISREG(info.st_mode)) {
            g_logger->warningf("Deleting %s/%s: not a file the store can use", DOWNLOAD_STORE_DIR, name.c_str());
            RemoveStoreEntry(path);
            continue;
        }
        const bool own = IsOwnStem(name);
        if (own && EndsWith(name, KEPT_SUFFIX)) {
            kept.push_back(path);
            continue;
        }
        if (own && EndsWith(name, PART_SUFFIX)) {
            const std::string stem = path.substr(0, path.size() - strlen(PART_SUFFIX));
            std::string sealed;
            try {
                ErrorsHeldHere held;  // a warning here: the run goes on without these downloads
                sealed = SealPart(path, stem + JOURNAL_SUFFIX, stem + KEPT_SUFFIX);
            } catch (const ErrorException& e) {
                g_logger->warningf("Deleting %s/%s, which cannot be sealed: %s", DOWNLOAD_STORE_DIR, name.c_str(),
                                   e.what());
                RemoveIfPresent(path);
                RemoveIfPresent(stem + JOURNAL_SUFFIX);
                RemoveIfPresent(stem + KEPT_SUFFIX);
                continue;
            }
            if (sealed.empty()) {
                g_logger->infof("Deleting %s/%s: nothing in it was verified", DOWNLOAD_STORE_DIR, name.c_str());
                continue;
            }
            g_logger->infof("Kept the verified downloads of %s/%s", DOWNLOAD_STORE_DIR, name.c_str());
            kept.push_back(sealed);
            continue;
        }
        // A journal whose part file was sealed or never made, a reduced copy of a kept zip,
        // anything else: nothing a later run can use.
        if (own && EndsWith(name, JOURNAL_SUFFIX) &&
            Exists(path.substr(0, path.size() - strlen(JOURNAL_SUFFIX)) + PART_SUFFIX))
            continue;  // handled with its part file
        g_logger->infof("Deleting %s/%s...", DOWNLOAD_STORE_DIR, name.c_str());
        RemoveIfPresent(path);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

Manifest AnalyzeKeptDownloads(const std::string& rootDir, const std::vector<std::string>& kept) {
    Manifest result;
    for (const std::string& path : kept) {
        Manifest one;
        try {
            ErrorsHeldHere held;  // a warning here: the run goes on without this zip
            one.AppendLocalZip(path, rootDir, "");
        } catch (const ErrorException& e) {
            g_logger->warningf("Deleting kept download %s, which cannot be used: %s", path.c_str(), e.what());
            RemoveIfPresent(path);
            continue;
        }
        result.AppendManifest(one);
    }
    return result;
}

// Decimal units: 250000 bytes give "250 kB", 4300000 give "4.3 MB" and 412000000 give "412 MB".
std::string ResumingMessage(uint64_t resumedBytes) {
    const double megabytes = double(resumedBytes) * 1e-6;
    if (megabytes < 1.0)
        return formatMessage("Resuming: %.0f kB already downloaded", megabytes * 1e3);
    return formatMessage(
        megabytes < 10.0 ? "Resuming: %.1f MB already downloaded" : "Resuming: %.0f MB already downloaded", megabytes);
}

void DeleteDownloadStore(const std::string& rootDir) {
    const std::string dir = StoreDir(rootDir);
    struct stat info;
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    for (const std::string& name : ListStore(dir)) RemoveStoreEntry(dir + "/" + name);
    RemoveEmptyDirectory(dir);
    RemoveEmptyDirectory(rootDir + "/.ferry");  // only when empty: the installer keeps its state there
}

}  // namespace Ferry
