/*
 * Reads and writes INI text either as a plain file or as the payload of a checksummed zip.
 * IsZipped settles which, and both readers and writers ask it, so the same path and mode lead back
 * to the same format. IniData is turned into text before writing and parsed from text after
 * reading.
 */
#include "ferry/manifest/IniZipped.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/ChecksummedZip.h"

namespace Ferry {

namespace {

const char* const INI_PAYLOAD_NAME = "data.ini";

bool IsZipped(const char* path, IniMode mode) {
    if (mode == IniMode::Auto) {
        // Under Auto, "a.iniz" is zipped while "a.ini" and "a.Z" are plain. The length test keeps
        // an empty path from being indexed at -1.
        size_t length = strlen(path);
        return length > 0 && path[length - 1] == 'z';
    }
    return mode == IniMode::Zipped;
}

}  // namespace

void WriteIniZipped(const char* path, const std::string& text, Executor* executor) {
    WriteChecksummedZip(path, text.data(), uint32_t(text.size()), INI_PAYLOAD_NAME, executor);
}

std::vector<uint8_t> ReadIniZipped(const char* path) {
    return ReadChecksummedZip(path, INI_PAYLOAD_NAME, MAX_INI_TEXT_SIZE);
}

void WriteIniText(const char* path, const std::string& text, IniMode mode, Executor* executor) {
    if (!path || !*path)
        g_logger->errorf(lcFailure, "Path to write INI file is empty");
    if (IsZipped(path, mode))
        WriteIniZipped(path, text, executor);
    else
        WritePlainIniText(path, text);
}

void ForEachIniSectionOfFile(const char* path, IniMode mode,
                             const std::function<void(std::string&, IniSect&)>& onSection) {
    if (!IsZipped(path, mode)) {
        ForEachIniSectionOfPlainFile(path, onSection);
        return;
    }
    // The zip's digest is matched before the first section is passed on, so a damaged archive
    // yields no sections at all.
    std::vector<uint8_t> text = ReadIniZipped(path);
    ForEachIniSection(reinterpret_cast<const char*>(text.data()), text.size(), onSection);
}

void WriteIniFile(const char* path, const IniData& data, IniMode mode) {
    if (!path || !*path)
        g_logger->errorf(lcFailure, "Path to write INI file is empty");
    WriteIniText(path, FormatIniText(data), mode);
}

IniData ReadIniFile(const char* path, IniMode mode) {
    if (!IsZipped(path, mode))
        return ReadPlainIniFile(path);
    std::vector<uint8_t> text = ReadIniZipped(path);
    return ParseIniText(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace Ferry
