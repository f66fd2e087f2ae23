#pragma once

// What a release publishes, by digest: the configuration lists the BLAKE2s digest and size of
// every manifest its versions name and of the self-update zip, so that, the configuration once
// accepted, nothing else need be trusted for where it came from.
//
// The lines stand before the configuration's first section, where installers that predate them
// skip them without a word:
//   manifest=DIGEST SIZE URL        one per manifest URL, as a [Version] section writes it
//   installer=DIGEST SIZE VERSION   ferry/glr_installer.zip, and the version of the build in it

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ferry/base/Hash.h"

struct ListedFile {
    Ferry::HashDigest digest;  // of the file's bytes, as `ferry hash` prints it
    uint64_t size = 0;
};

struct ReleaseDigests {
    struct Installer {
        ListedFile file;
        std::string version;
    };
    std::map<std::string, ListedFile> manifests;  // by URL, "${MIRROR}" unexpanded
    std::optional<Installer> installer;

    bool Empty() const { return manifests.empty() && !installer; }
};

// The digests a configuration's text lists; none for one that predates them. Throws on a line
// that does not read.
ReleaseDigests ReadReleaseDigests(const std::string& configText);

// `configText` with its digest lines replaced by those of the files below `serverDir` (the
// official server's tree) that it names: every manifest URL of every version section (a URL
// written out in full is looked for by the longest tail of its path found below `serverDir`; a
// "${MIRROR}" URL by what follows the placeholder) and ferry/glr_installer.zip when there is one.
// Everything else in the text stays as it is. Throws naming a manifest that is not there.
std::string ListReleaseDigests(const std::string& configText, const std::string& serverDir);

// The digest and size of a file's bytes.
ListedFile DigestFile(const std::string& path);

// Dotted decimal versions ("1.10" > "1.9"); a missing part counts as 0. Negative, zero or positive
// like strcmp; false from IsInstallerVersion for text that is not one.
int CompareInstallerVersions(const std::string& a, const std::string& b);
bool IsInstallerVersion(const std::string& text);
