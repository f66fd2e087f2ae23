#pragma once

// What the installer does to single files beyond the library's helpers: permissions, a test
// that files can be modified, and small text files of its own.

#include <string>
#include <vector>

namespace OsUtils {

void MarkAsExecutable(const std::string& filePath);
// Empty when every file can be opened for appending, otherwise the first problem.
std::string CanModifyFiles(const std::vector<std::string>& filePaths, bool missingAllowed);
// Replaces the file's contents with `text`.
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace OsUtils
