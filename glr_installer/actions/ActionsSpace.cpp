// Whether the install directory's disk holds what the evaluated version needs.

#include <algorithm>
#include <map>
#include <string>

#include "actions/Actions.h"
#include "ferry/base/Logging.h"
#include "ferry/update/RunUpdate.h"
#include "ferry/update/UpdateProcess.h"
#include "platform/DiskSpace.h"
#include "platform/ExecutablePath.h"
#include "state/State.h"

using Ferry::g_logger;

namespace Actions {

namespace {

constexpr uint64_t MB = uint64_t(1) << 20;
// Room beyond the estimate: the log, the manifests, the state files, the estimate's own error.
constexpr uint64_t MARGIN_BYTES = 16 * MB;
constexpr uint64_t MARGIN_PERCENT = 5;

double Gigabytes(uint64_t bytes) {
    return double(bytes) / double(MB) / 1024.0;
}

}  // namespace

uint64_t SpaceNeededForPlan() {
    const std::unique_ptr<Ferry::UpdateProcess>& updater = g_state->updater;
    if (!updater)
        return 0;
    // An archive is rebuilt beside the old one unless every file of it is already in place.
    std::map<std::string, uint64_t> archiveBytes;
    std::map<std::string, bool> rebuilt;
    for (int i = 0; i < updater->MatchCount(); i++) {
        const Ferry::UpdateProcess::Match& match = updater->GetMatch(i);
        const std::string& archive = match.target->zipPath->rel;
        archiveBytes[archive] += match.target->compressedSize;
        if (!match.provided || match.provided->location != Ferry::FileLocation::InPlace)
            rebuilt[archive] = true;
    }
    uint64_t largest = 0;
    for (const auto& [archive, bytes] : archiveBytes)
        if (rebuilt.count(archive) || rebuilt.empty())
            largest = std::max(largest, bytes);
    return Ferry::BytesToDownload(*updater) + largest;
}

std::string LowSpaceWarning(uint64_t availableBytes, uint64_t neededBytes) {
    const uint64_t wanted = neededBytes + neededBytes / 100 * MARGIN_PERCENT + MARGIN_BYTES;
    if (availableBytes >= wanted)
        return "";
    return Ferry::formatMessage(
        "Only %0.2lf GB of free space is available in installation directory.\n"
        "This version needs about %0.2lf GB while it is installed (the download and the largest archive "
        "rebuilt).\n"
        "Installation or update can fail due to lack of space.\n",
        Gigabytes(availableBytes), Gigabytes(wanted));
}

std::vector<std::string> CheckSpaceForPlan(const DiskSpaceQuery& querySpace) {
    const std::string dir = OsUtils::GetCwd();
    const uint64_t available = querySpace ? querySpace(dir) : OsUtils::GetAvailableDiskSpace(dir);
    const uint64_t needed = SpaceNeededForPlan();
    g_logger->infof("Free space at %s: %llu bytes; the installation needs about %llu", dir.c_str(),
                    (unsigned long long)available, (unsigned long long)needed);
    // An unknown amount (0) is no reason to stop anyone.
    const std::string warning = available > 0 ? LowSpaceWarning(available, needed) : "";
    return warning.empty() ? std::vector<std::string>() : std::vector<std::string>{warning};
}

}  // namespace Actions
