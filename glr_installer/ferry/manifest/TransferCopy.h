#pragma once

// A transfer copy of a published version: its archives again, at the same paths and with the
// same files, their stored entries deflated, and a manifest of them. An update that needs stored
// files takes them from it at about half the bytes on the wire and, inflated, they are the
// stored bytes exactly.

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/base/Executor.h"
#include "ferry/base/ProgressIndicator.h"
#include "ferry/zip/DeflatedCopy.h"

namespace Ferry {

// The name of the copy's manifest in its directory, as a version's is in its own.
constexpr const char* TRANSFER_COPY_MANIFEST = "manifest.iniz";

struct TransferCopyResult {
    std::vector<std::string> archives;  // relative to both directories, in name order
    DeflatedCopyTotals totals;          // over all archives
    std::string manifestPath;
};

// Writes the transfer copy of the version whose archives (every .zip and .pk4) lie below
// `versionDir` into `outDir`: each archive by WriteDeflatedCopy at the same relative path, then
// the manifest of the copy, TRANSFER_COPY_MANIFEST in `outDir`. The same version and settings
// give the same bytes, archives and manifest, so a copy can be made again and compared. `outDir`
// must not be `versionDir` nor lie inside it. Archives are written under a temporary name and
// renamed once complete. `progress` (may be empty) is called on the calling thread with the
// fraction of the version's archive bytes done, once per archive.
TransferCopyResult MakeTransferCopy(const std::string& versionDir, const std::string& outDir, Executor& executor,
                                    const DeflatedCopySettings& settings = {}, const ProgressCallback& progress = {});

}  // namespace Ferry
