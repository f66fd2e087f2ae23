#pragma once

#include <string>

namespace Ferry {

// What a minizip (or zlib, which minizip passes through) result code means, in words.
const char* MinizipResultMeaning(int result);

// Throws unless `result` is UNZ_OK (0). The message keeps the stated "Minizip error %d" first and
// adds the meaning, what was being done and on which archive, and the entry when one is named:
//   Minizip error -105 (CRC-32 of the contents does not match) while reading entry "a.txt" of
//   zip file "/games/base.pk4"
// `operation` is a gerund phrase: "reading", "listing the entries of" (without an entry).
void CheckMinizip(int result, const char* operation, const std::string& archivePath,
                  const std::string& entry = std::string());
[[noreturn]] void FailMinizip(int result, const char* operation, const std::string& archivePath,
                              const std::string& entry = std::string());

}  // namespace Ferry
