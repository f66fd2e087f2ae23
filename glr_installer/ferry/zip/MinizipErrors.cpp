/*
 * Turns minizip result codes into exceptions whose text states the code, its meaning, the
 * operation and the archive. CheckMinizip is the gate for calls where only UNZ_OK is success;
 * FailMinizip throws whatever the code and suits callers that have already sorted out a harmless
 * one, such as UNZ_END_OF_LIST_OF_FILE at the end of a listing.
 */
#include "ferry/zip/MinizipErrors.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include "ferry/base/Logging.h"

namespace Ferry {

const char* MinizipResultMeaning(int result) {
    switch (result) {
    case UNZ_ERRNO:
        return "a read from the file failed";
    case Z_STREAM_ERROR:
        return "the compressed stream is inconsistent";
    case Z_DATA_ERROR:
        return "the compressed data is corrupt";
    case Z_MEM_ERROR:
        return "out of memory";
    case Z_BUF_ERROR:
        return "the compressed data ends early";
    case UNZ_END_OF_LIST_OF_FILE:
        return "no such entry";
    case UNZ_PARAMERROR:
        return "invalid request";
    case UNZ_BADZIPFILE:
        return "not a valid zip archive";
    case UNZ_INTERNALERROR:
        return "internal error";
    case UNZ_CRCERROR:
        return "CRC-32 of the contents does not match";
    default:
        return "unknown error";
    }
}

void FailMinizip(int result, const char* operation, const std::string& archivePath, const std::string& entry) {
    // errorf throws, so this message needs no else after it: the second call is reached only when
    // an entry is named.
    if (entry.empty())
        g_logger->errorf(lcMinizipError, "Minizip error %d (%s) while %s zip file \"%s\"", result,
                         MinizipResultMeaning(result), operation, archivePath.c_str());
    g_logger->errorf(lcMinizipError, "Minizip error %d (%s) while %s entry \"%s\" of zip file \"%s\"", result,
                     MinizipResultMeaning(result), operation, entry.c_str(), archivePath.c_str());
}

void CheckMinizip(int result, const char* operation, const std::string& archivePath, const std::string& entry) {
    if (result != UNZ_OK)
        FailMinizip(result, operation, archivePath, entry);
}

}  // namespace Ferry
