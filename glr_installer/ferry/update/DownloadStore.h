#pragma once

// Verified downloads wait here between runs, so that an interrupted update is resumed instead of
// fetched again. The store is a directory of the install directory's .ferry/ that the game never
// loads; every name in it ends in ".part", ".journal" or ".kept", never in an archive extension.
//
// While a run downloads, each remote archive's needed files go back to back into "<stem>.part"
// (local header and data of each, as in a zip), and as soon as a file's bytes are written a line
// in "<stem>.journal" records it, so that a killed process loses none of them. Only bytes whose
// hash already matched are ever written, so the journal marks where verified data ends. Every
// few MB or every second, once the part file has been made durable, a "synced" line says how far
// it is: the lines after the last one may vouch for data a power cut lost, and their files are
// hashed again before they are kept. Sealing cuts the part file after the last file that holds
// up, adds a central directory and renames it to "<stem>.kept": an ordinary zip from then on. A
// run that stops in any way leaves a sealed zip or a part file with its journal; the next run
// seals what it finds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/UniqueFd.h"
#include "ferry/manifest/Manifest.h"
#include "ferry/update/WrittenDataReader.h"

namespace Ferry {

// Relative to the install directory.
extern const char* const DOWNLOAD_STORE_DIR;

// When Append writes a file's journal line: at once, or with the next Journal() (one write for
// the lines of several files).
enum class JournalLine { Now, Later };

// One download file of the store, being written.
class DownloadStoreWriter {
public:
    // Creates a new part file and journal under a stem no other file of the store has;
    // `archiveName` (a remote archive's relative path) only makes the name readable. With
    // `readers`, the data of each file is read back on those threads once a flush has made it
    // durable: for a file that is to be renamed into place, which must be read back before then
    // (see ReaderOfWrittenData()). The flushes run on `executor`, beside the writing.
    DownloadStoreWriter(Executor& executor, const std::string& rootDir, const std::string& archiveName,
                        std::shared_ptr<WrittenDataReaders> readers = nullptr);
    ~DownloadStoreWriter();
    DownloadStoreWriter(const DownloadStoreWriter&) = delete;
    DownloadStoreWriter& operator=(const DownloadStoreWriter&) = delete;

    // Appends one verified file (its local header and compressed data) and records it in the
    // journal; returns its offset in the file. The attributes go into the central directory;
    // `compressedHash` is the hash its data must have, which its record in the sealed zip carries.
    // After a failure the file takes nothing more.
    uint32_t Append(const void* data, uint32_t bytes, uint16_t internalAttribs, uint32_t externalAttribs,
                    const HashDigest& compressedHash, JournalLine when = JournalLine::Now);
    // Writes the journal lines of the files appended with JournalLine::Later.
    void Journal();
    // Makes the file a kept zip of everything appended; returns its absolute path, or an empty
    // string when nothing was appended (the files are then gone). Idempotent.
    std::string Seal();

    // The reader of what was appended, when asked for; it goes on reading after the seal, in the
    // sealed zip, until it is stopped. Null otherwise.
    std::shared_ptr<WrittenDataReader> ReaderOfWrittenData() const { return _reader; }

    const std::string& PartPath() const { return _partPath; }
    uint64_t BytesAppended() const { return _end; }

private:
    // A flush beside the writing: the part file durable first, then a "synced" line for the files
    // appended so far, so that no such line ever vouches for data a power cut may lose.
    void StartCheckpoint();
    // Waits for the flush in progress; then, with `all`, flushes the rest the same way.
    // Returns why a flush failed, for good (not written yet): the journal takes nothing after it.
    std::exception_ptr FinishCheckpoints(bool all);
    // "synced END": the part file is durable up to END.
    void WriteSyncedLine(uint64_t end);

    std::string _rootDir, _partPath, _journalPath, _keptPath;
    UniqueFd _part, _journal;
    uint64_t _end = 0;
    uint64_t _checkpointStart = 0;                        // bytes before this are in a flush, done or in progress
    std::chrono::steady_clock::time_point _checkpointAt;  // when that flush began
    uint64_t _writebackStart = 0;                         // bytes before this were handed to the disk
    std::vector<ExpectedExtent> _unflushedData;           // of the files after _checkpointStart, when read back
    std::string _unwrittenLines;                          // of the files appended with JournalLine::Later
    std::atomic<bool> _flushing{false};                   // a flush runs beside the writing
    std::shared_ptr<WrittenDataReader> _reader;
    std::exception_ptr _journalFailure;  // why a flush failed: nothing more is journaled then
    bool _sealed = false;
    bool _broken = false;
    TaskGroup _checkpoint;  // last: the flush ends before what it uses goes
};

// After an interruption: seals every part file that its journal vouches for, and deletes what
// cannot be kept (a part file without journal, an empty one, anything else in the store).
// Returns the absolute paths of the kept zips, in ascending order.
std::vector<std::string> RecoverDownloadStore(const std::string& rootDir);

// The files of the kept zips as Local records. Their hashes are computed from the bytes on disk,
// not taken from anywhere: a kept zip that cannot be read is deleted with a warning.
Manifest AnalyzeKeptDownloads(const std::string& rootDir, const std::vector<std::string>& kept);

// One verified file as a journal line records it.
struct JournalRecord {
    uint32_t offset = 0, length = 0;
    uint16_t internalAttribs = 0;
    uint32_t externalAttribs = 0;
    HashDigest compressedHash{};
    // A later "synced" line says its bytes were durable; otherwise they are to be checked.
    bool synced = false;
};
// The records of a journal up to its first line that is torn or does not continue the file
// where the previous one ended; none when the journal cannot be read.
std::vector<JournalRecord> ReadDownloadJournal(const std::string& journalPath);

// "Resuming: 412 MB already downloaded" for the bytes a plan takes from kept downloads.
std::string ResumingMessage(uint64_t resumedBytes);

// Removes every file of the store: once an update has finished nothing in it is needed.
void DeleteDownloadStore(const std::string& rootDir);

}  // namespace Ferry
