#pragma once

#include <string>

namespace Ferry {

// A file named twice: `abs` is a local absolute path or an http:// URL, `rel` is the same
// file relative to its root (install directory or mirror base URL). abs == root + "/" + rel.
struct PathAR {
    std::string abs;
    std::string rel;

    // A URL of the downloader: http:// or https://.
    static bool IsHttp(const std::string& text);
    static PathAR FromAbs(const std::string& absPath, const std::string& rootDir);
    static PathAR FromRel(const std::string& relPath, const std::string& rootDir);
};

// Refuses paths that could name something other than a plain file below a root.
void CheckPath(const std::string& path, bool isRelative);

// Inserts `prefix` before the file name: 'a/b.zip' + '__x' -> 'a/__xb.zip'.
std::string PrefixFile(const std::string& path, const std::string& prefix);
std::string UnPrefixFile(const std::string& path, const std::string& prefix);

// The directory a file system path names its file in, as the system resolves it: "." for a bare
// name, "/" for a name at the root. Only the last slash counts: "a//b" gives "a/".
std::string Dirname(const std::string& path);
// The part before the last slash of a path or URL ("http://host/m.ini" -> "http://host"); a
// path without a slash is refused.
std::string GetDirPath(const std::string& somePath);
std::string GetFilename(const std::string& somePath);

// Full name of a file inside an archive: zipPath + "||" + filename.
std::string GetFullPath(const std::string& zipPath, const std::string& filename);
// The same at the end of `text`, which spares a string per record when a manifest is written.
void AppendFullPath(std::string& text, const std::string& zipPath, const std::string& filename);
void ParseFullPath(const std::string& fullPath, std::string& zipPath, std::string& filename);

}  // namespace Ferry
