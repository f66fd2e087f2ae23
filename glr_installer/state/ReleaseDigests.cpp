/*
 * Reads and renews the digest lines ahead of a configuration's first section. Renewing goes from
 * the manifest URLs in the version sections to files below a server directory, hashes them and the
 * self-update zip, and swaps the new lines in for the old; reading turns such lines back into a
 * map and an optional installer entry. Both directions split the text with the same helpers, so
 * they agree on where the preamble ends. Failures go through errorf, which the code here relies on
 * not to return.
 */
#include "state/ReleaseDigests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/StdString.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "state/BuildIdentity.h"

using Ferry::g_logger;
using Ferry::lcFailure;

namespace {

const char* const MANIFEST_KEY = "manifest";
const char* const INSTALLER_KEY = "installer";
const char* const MIRROR_PLACEHOLDER = "${MIRROR}";
const char* const INSTALLER_ZIP = "ferry/glr_installer.zip";
const char* const INSTALLER_ENTRY = "glr_installer";
// Recognised as a whole line when a listing is renewed, so after a change of wording the old
// comment would stay in the text beside the new one.
const char* const DIGESTS_COMMENT =
    "# Digests of what this release publishes (BLAKE2s of the file, size); installers that predate "
    "them skip these lines.";
constexpr size_t CHUNK_SIZE = 64 * 1024;

// The result is a view into the same characters, and empty for a blank line. Since "\r" is
// stripped too, lines ending in CRLF read like those ending in LF.
std::string_view Trimmed(std::string_view line) {
    const char* const spaces = " \n\r\t\f\v";
    size_t begin = line.find_first_not_of(spaces);
    if (begin == std::string_view::npos)
        return {};
    size_t end = line.find_last_not_of(spaces);
    return line.substr(begin, end - begin + 1);
}

bool IsHeader(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// A final line feed opens no further line: "a\n\nb\n" gives "a", "" and "b". The views point into
// `text`, which must outlive them unchanged.
std::vector<std::string_view> SplitLines(const std::string& text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines before the first section header.
size_t PreambleEnd(const std::vector<std::string_view>& lines) {
    size_t i = 0;
    while (i < lines.size() && !IsHeader(Trimmed(lines[i]))) i++;
    // Without any section this is lines.size(), and the whole text counts as preamble.
    return i;
}

// "DIGEST SIZE REST": the listed file, and the rest of the value.
ListedFile ReadListing(const std::string& key, std::string_view value, std::string& rest) {
    // For "ab 12 u", `first` is 2 and `second` is 5: digest "ab", size "12", rest "u". Only the
    // first two spaces split, so later ones stay in the rest, and an empty rest is refused.
    size_t first = value.find(' ');
    size_t second = first == std::string_view::npos ? first : value.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= value.size())
        g_logger->errorf(lcFailure, "Digest line %s: expected \"DIGEST SIZE %s\", got \"%s\"", key.c_str(),
                         key == MANIFEST_KEY ? "URL" : "VERSION", std::string(value).c_str());
    ListedFile listed;
    listed.digest.Parse(std::string(value.substr(0, first)).c_str());
    std::string_view size = value.substr(first + 1, second - first - 1);
    if (Ferry::ParseDecimal(size, listed.size) != Ferry::NumberFault::None)
        g_logger->errorf(lcFailure, "Digest line %s: size \"%s\" is not a whole number", key.c_str(),
                         std::string(size).c_str());
    rest = std::string(value.substr(second + 1));
    return listed;
}

std::string ListingText(const ListedFile& listed, const std::string& rest) {
    return listed.digest.Hex() + " " + std::to_string(listed.size) + " " + rest;
}

bool IsManifestUrl(const std::string& value) {
    return stdext::starts_with(value, "http://") || stdext::starts_with(value, "https://") ||
           stdext::starts_with(value, MIRROR_PLACEHOLDER);
}

// The file below `serverDir` that `url` names: the longest tail of its path that is a regular file.
std::string FileOfUrl(const std::string& url, const std::string& serverDir) {
    std::string path;
    if (stdext::starts_with(url, MIRROR_PLACEHOLDER)) {
        path = url.substr(strlen(MIRROR_PLACEHOLDER));
    } else {
        size_t scheme = url.find("://");
        size_t slash = url.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : url.substr(slash + 1);
    }
    std::vector<std::string> parts;
    stdext::split(parts, path, "/");
    // Each round drops one more leading directory: "pub/tree/m.iniz", then "tree/m.iniz", then
    // "m.iniz". The first hit is therefore the most specific one, and a server may keep the tree
    // under a prefix of its own.
    for (size_t first = 0; first < parts.size(); first++) {
        std::string tail;
        for (size_t i = first; i < parts.size(); i++) {
            // Leaving out ".." keeps the joined path from climbing above `serverDir`; leaving out
            // empty parts makes a leading or doubled slash harmless.
            if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
                continue;
            tail += (tail.empty() ? "" : "/") + parts[i];
        }
        if (!tail.empty() && stdext::is_regular_file(serverDir + "/" + tail))
            return serverDir + "/" + tail;
    }
    g_logger->errorf(lcFailure, "Manifest %s: no file below %s has its path", url.c_str(), serverDir.c_str());
}

// URLs come in the order of the text, each once even when several versions share it. The second
// mention has to go, because ReadReleaseDigests refuses a manifest that is listed twice.
std::vector<std::string> ManifestUrlsOf(const std::string& configText) {
    std::vector<std::string> urls;
    std::set<std::string> seen;
    for (const auto& [header, pairs] : Ferry::ParseIniText(configText.data(), configText.size())) {
        if (!stdext::starts_with(header, "Version "))
            continue;
        for (const auto& [key, value] : pairs)
            if (IsManifestUrl(value) && seen.insert(value).second)
                urls.push_back(value);
    }
    return urls;
}

}  // namespace

ReleaseDigests ReadReleaseDigests(const std::string& configText) {
    ReleaseDigests digests;
    std::vector<std::string_view> lines = SplitLines(configText);
    const size_t end = PreambleEnd(lines);
    for (size_t i = 0; i < end; i++) {
        std::string_view line = Trimmed(lines[i]);
        if (line.empty() || line.front() == '#')
            continue;
        // Splits at the first "=", so a URL with "=" in its query stays whole in the value.
        size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            g_logger->errorf(lcFailure, "Cannot parse ini line: %s", std::string(line).c_str());
        std::string key(line.substr(0, equals));
        std::string_view value = line.substr(equals + 1);
        std::string rest;
        // Keys a later release may add are skipped here as these are by older installers.
        if (key == MANIFEST_KEY) {
            ListedFile listed = ReadListing(key, value, rest);
            if (!digests.manifests.emplace(rest, listed).second)
                g_logger->errorf(lcFailure, "Digest of manifest %s listed twice", rest.c_str());
        } else if (key == INSTALLER_KEY) {
            ListedFile listed = ReadListing(key, value, rest);
            if (digests.installer)
                g_logger->errorf(lcFailure, "Digest of the installer listed twice");
            // Checked while reading because CompareInstallerVersions does not report text it
            // cannot read.
            if (!IsInstallerVersion(rest))
                g_logger->errorf(lcFailure, "Digest line installer: \"%s\" is not a version", rest.c_str());
            digests.installer = ReleaseDigests::Installer{listed, rest};
        }
    }
    return digests;
}

// All files are found and hashed before any text is put together, so a missing manifest fails the
// call without a partial result. Running it again on its own output gives the same text as long as
// the files are the same.
std::string ListReleaseDigests(const std::string& configText, const std::string& serverDir) {
    std::vector<std::string> listing;
    for (const std::string& url : ManifestUrlsOf(configText)) {
        std::string path = FileOfUrl(url, serverDir);
        listing.push_back(std::string(MANIFEST_KEY) + "=" + ListingText(DigestFile(path), url));
    }
    const std::string zip = serverDir + "/" + INSTALLER_ZIP;
    if (stdext::is_regular_file(zip)) {
        // The version is taken from the build inside the archive, whereas the digest and size
        // listed below are those of the zip itself.
        std::vector<uint8_t> build = Ferry::ReadChecksummedZip(zip.c_str(), INSTALLER_ENTRY);
        std::optional<BuildIdentity> identity = FindBuildIdentity(build.data(), build.size());
        if (!identity)
            g_logger->errorf(lcFailure, "%s: the build in it names no version", zip.c_str());
        listing.push_back(std::string(INSTALLER_KEY) + "=" + ListingText(DigestFile(zip), identity->version));
    }

    std::vector<std::string_view> lines = SplitLines(configText);
    const size_t end = PreambleEnd(lines);
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < end; i++) {
        std::string line(Trimmed(lines[i]));
        // Old digest lines and their comment are dropped here, or every renewal would add another
        // set. The test uses the trimmed line, but the line is kept as written, with its
        // indentation and any "\r".
        if (line != DIGESTS_COMMENT && !stdext::starts_with(line, std::string(MANIFEST_KEY) + "=") &&
            !stdext::starts_with(line, std::string(INSTALLER_KEY) + "="))
            kept.push_back(lines[i]);
    }
    while (!kept.empty() && Trimmed(kept.back()).empty()) kept.pop_back();
    std::string text;
    for (std::string_view line : kept) text.append(line).append("\n");
    text.append(DIGESTS_COMMENT).append("\n");
    for (const std::string& line : listing) text.append(line).append("\n");
    // The sections as they were, byte for byte.
    size_t offset = 0;
    // The 1 stands for the line feed that SplitLines took away. For "a=1\n[S]\n" the preamble is
    // one line and the offset is 3 + 1 = 4, the position of "[".
    for (size_t i = 0; i < end; i++) offset += lines[i].size() + 1;
    // A text without sections has nothing to copy. If its last line also lacks a line feed, the
    // offset is one past the size, where append would throw std::out_of_range.
    if (offset < configText.size())
        text.append("\n").append(configText, offset, std::string::npos);
    return text;
}

// The size is the sum of the bytes read, not a separate query, so digest and size describe the
// same bytes even if the file is growing.
ListedFile DigestFile(const std::string& path) {
    Ferry::StdioFileHolder file(path.c_str(), "rb");
    Ferry::Hasher hasher;
    std::vector<unsigned char> chunk(CHUNK_SIZE);
    ListedFile listed;
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        hasher.Update(chunk.data(), got);
        listed.size += got;
    }
    // fread returns 0 at the end of the file and on an error alike; without this test the digest
    // of a partly read file would pass as that of the whole.
    if (ferror(file))
        g_logger->errorf(lcFailure, "Failed to read file \"%s\"", path.c_str());
    listed.digest = hasher.Finalize();
    return listed;
}

namespace {

bool ReadVersionParts(const std::string& text, std::vector<uint64_t>& parts) {
    std::vector<std::string> pieces;
    stdext::split(pieces, text, ".");
    if (text.empty() || pieces.empty())
        return false;
    for (const std::string& piece : pieces) {
        uint64_t value = 0;
        // Nine digits at most keep each part below 1000000000, far from overflowing uint64_t.
        if (piece.size() > 9 || Ferry::ParseDecimal(piece, value) != Ferry::NumberFault::None)
            return false;
        parts.push_back(value);
    }
    return true;
}

}  // namespace

bool IsInstallerVersion(const std::string& text) {
    std::vector<uint64_t> parts;
    // One dot more or less than the parts call for means that the split lost a piece: "1.10" has
    // one dot and two parts.
    return ReadVersionParts(text, parts) && std::count(text.begin(), text.end(), '.') + 1 == long(parts.size());
}

// Compares part by part as numbers. Both texts should have passed IsInstallerVersion: the results
// of reading are ignored, and unreadable text counts only with the parts before the fault.
int CompareInstallerVersions(const std::string& a, const std::string& b) {
    std::vector<uint64_t> left, right;
    ReadVersionParts(a, left);
    ReadVersionParts(b, right);
    for (size_t i = 0; i < std::max(left.size(), right.size()); i++) {
        // "1.2" against "1.2.1" compares 1 with 1, 2 with 2 and then 0 with 1, giving -1; "1.2"
        // and "1.2.0" are equal.
        uint64_t x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}
