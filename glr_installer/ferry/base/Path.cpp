/*
 * Checks, joins and splits the path strings that name local files, URLs and files inside archives.
 * CheckPath is the gate: PathAR passes both the root and the path through it before it cuts or
 * joins them. The remaining helpers work on the text alone, mostly around the last slash, and
 * never touch the file system.
 */
#include "ferry/base/Path.h"

#include "ferry/base/Logging.h"

namespace Ferry {

namespace {
const char* const FULL_PATH_SEPARATOR = "||";

// Compares whole components between slashes, so "a/../b" and "a/.." match but "a..b" does not.
bool HasParentComponent(const std::string& path) {
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(begin, end - begin, "..") == 0 && end - begin == 2)
            return true;
        begin = end + 1;
    }
    return false;
}
}  // namespace

void CheckPath(const std::string& path, bool isRelative) {
    // Bytes from 128 up, as in UTF-8 names, pass whether char is signed or not.
    for (char c : path)
        if (c >= 0 && c < 32)
            g_logger->errorf(lcFailure, "Non-printable character %d in path", int(c));
    if (path.empty() || path == "/")
        g_logger->errorf(lcFailure, "Empty path [%s]", path.c_str());
    // With '|' refused, a path that passed cannot contain FULL_PATH_SEPARATOR.
    if (path.find_first_of("\\|[]=?&") != std::string::npos)
        g_logger->errorf(lcFailure, "Forbidden symbol in path %s", path.c_str());
    // Refuses "./a" and "../a", but also a plain hidden name such as ".cache".
    if (path[0] == '.')
        g_logger->errorf(lcFailure, "Path must not start with dot: %s", path.c_str());
    if (isRelative) {
        if (path.find(':') != std::string::npos)
            g_logger->errorf(lcFailure, "Colon in relative path %s", path.c_str());
        if (path[0] == '/')
            g_logger->errorf(lcFailure, "Relative path starts with slash: %s", path.c_str());
        // Relative paths come from downloaded manifests and name files to write.
        if (HasParentComponent(path))
            g_logger->errorf(lcFailure, "Parent directory component in relative path %s", path.c_str());
    }
}

bool PathAR::IsHttp(const std::string& text) {
    // compare clamps to the text's length, so a shorter text is simply unequal. The match is
    // case-sensitive.
    return text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0;
}

PathAR PathAR::FromAbs(const std::string& absPath, const std::string& rootDir) {
    CheckPath(rootDir, false);
    CheckPath(absPath, false);
    // n is the root's length without its final slash, so "/games/x" and "/games/x/" both give 8.
    size_t n = rootDir.size();
    if (rootDir.back() == '/')
        n--;
    // The character after the root must be a slash: for root "/games/x", "/games/xy/a" shares the
    // prefix but is refused. The size is tested first, so absPath[n] exists.
    if (absPath.compare(0, n, rootDir, 0, n) != 0 || absPath.size() <= n || absPath[n] != '/')
        g_logger->errorf(lcFailure, "Abs path %s is not within root dir %s", absPath.c_str(), rootDir.c_str());
    PathAR result;
    result.abs = absPath;
    result.rel = absPath.substr(n + 1);
    // Only the part below the root is examined: "/games/x/../y" has the right prefix yet leads out
    // of it.
    if (HasParentComponent(result.rel))
        g_logger->errorf(lcFailure, "Abs path %s is not within root dir %s", absPath.c_str(), rootDir.c_str());
    return result;
}

PathAR PathAR::FromRel(const std::string& relPath, const std::string& rootDir) {
    CheckPath(rootDir, false);
    CheckPath(relPath, true);
    PathAR result;
    result.rel = relPath;
    result.abs = rootDir;
    if (rootDir.back() != '/')
        result.abs += '/';
    result.abs += relPath;
    return result;
}

std::string PrefixFile(const std::string& path, const std::string& prefix) {
    size_t slash = path.rfind('/');
    size_t insertAt = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, insertAt) + prefix + path.substr(insertAt);
}

std::string UnPrefixFile(const std::string& path, const std::string& prefix) {
    // Looks for the prefix right after a slash and keeps that slash: "a/__xb.zip" without "__x" is
    // "a/b.zip". A bare name is tried from its start below, and a path with no match comes back
    // unchanged.
    size_t pos = path.rfind("/" + prefix);
    if (pos != std::string::npos)
        return path.substr(0, pos + 1) + path.substr(pos + 1 + prefix.size());
    if (path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
    return path;
}

std::string Dirname(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Differs from Dirname for a name at the root: "/a" gives an empty string here, not "/".
std::string GetDirPath(const std::string& somePath) {
    size_t pos = somePath.rfind('/');
    if (pos == std::string::npos)
        g_logger->errorf(lcFailure, "Path %s has no directory part", somePath.c_str());
    return somePath.substr(0, pos);
}

std::string GetFilename(const std::string& somePath) {
    size_t pos = somePath.rfind('/');
    if (pos == std::string::npos)
        return somePath;
    if (pos + 1 == somePath.size())
        g_logger->errorf(lcFailure, "Path %s ends with a slash, so it names no file", somePath.c_str());
    return somePath.substr(pos + 1);
}

std::string GetFullPath(const std::string& zipPath, const std::string& filename) {
    std::string fullPath;
    AppendFullPath(fullPath, zipPath, filename);
    return fullPath;
}

void AppendFullPath(std::string& text, const std::string& zipPath, const std::string& filename) {
    text += zipPath;
    text += FULL_PATH_SEPARATOR;
    text += filename;
}

void ParseFullPath(const std::string& fullPath, std::string& zipPath, std::string& filename) {
    // Splits at the first separator: "a.zip||b||c" gives "a.zip" and "b||c". zipPath must not be
    // the same string as fullPath, which is read again after zipPath is assigned.
    size_t pos = fullPath.find(FULL_PATH_SEPARATOR);
    if (pos == std::string::npos)
        g_logger->errorf(lcFailure, "Cannot split fullname into zip path and filename: %s", fullPath.c_str());
    zipPath = fullPath.substr(0, pos);
    filename = fullPath.substr(pos + 2);
}

}  // namespace Ferry
