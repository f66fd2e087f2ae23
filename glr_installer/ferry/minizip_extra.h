#pragma once

// Small extensions of minizip's handle state, built on its public functions.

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
}  // namespace Ferry
