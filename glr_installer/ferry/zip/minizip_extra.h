#pragma once

// Small extensions of minizip's handle state, built on its public functions.

#include <cstdint>
#include <string>

#include <minizip/unzip.h>
#include <minizip/zip.h>

// Copies the not yet read compressed bytes of the entry open raw in `source` to the entry open raw
// in `dest`, unchanged, in chunks of at most `bufferSize` bytes through `buffer`. The new entry's
// compressed and uncompressed counts grow by the bytes copied; no CRC is checked or computed, so
// close `dest`'s entry with zipCloseFileInZipRaw. Returns 0 when everything was copied, -102 for a
// missing handle, buffer or open entry, -100 when the source cannot be read, -1 for a short read
// or write.
int minizipCopyDataRaw(unzFile source, zipFile dest, void* buffer, unsigned bufferSize);

// Sets the data type (dataType & 1: 0 binary, 1 text) of the entry open in `dest`. On closing,
// an entry of type text gets internal attributes 1, one of type binary keeps the value it was
// opened with, whatever zlib guessed. Returns 0, or -102 when `dest` has no open entry known to
// this module (entries opened through the Ferry zip helpers, on archives of a ZipFileHolder).
int zipForceDataType(zipFile dest, int dataType);

// Nonzero when the archive has a Zip64 end-of-central-directory locator (disk 0 of 1) pointing
// to a Zip64 end record; zero for a classic archive, a null handle, or a handle not opened
// through Ferry::UnzFileHolder.
int unzIsZip64(unzFile source);

namespace Ferry {
using ::minizipCopyDataRaw;
using ::unzIsZip64;
using ::zipForceDataType;

// The same test as unzIsZip64, made on a file before minizip opens it (its Zip64 reading is not
// to be trusted). False when the file cannot be read.
bool IsZip64File(const char* path);

// Bookkeeping behind the holders of ZipUtils.h and the extensions above; entries opened and
// closed through these helpers count against the entry limit and honour zipForceDataType.
void NoteUnzOpened(unzFile handle, const char* path, bool isZip64);
void NoteUnzClosed(unzFile handle);
zipFile zipOpenTracked(const char* path, uint64_t maxArchiveSize);
// zipClose, then the size limit and forced data types; `failure` gets a message for a
// nonzero result that is not plain minizip's.
int zipCloseTracked(zipFile handle, std::string* failure);
// zipOpenNewFileInZip2 with no extra fields or comment, writing `dosDate` unchanged (0 too).
// Throws when the archive already holds the most entries a classic zip can.
int zipOpenNewEntry(zipFile dest, const char* filename, uint32_t dosDate, uint16_t internalAttribs,
                    uint32_t externalAttribs, int method, int level, bool raw);
int zipCloseEntry(zipFile dest);
int zipCloseEntryRaw(zipFile dest, uint32_t uncompressedSize, uint32_t crc);
// The message for a failed write to `dest`: the size limit when it was hit, the system's reason
// when a write, seek or close of the file failed, else "Minizip error".
std::string DescribeZipWriteError(zipFile dest, int result);
}  // namespace Ferry
