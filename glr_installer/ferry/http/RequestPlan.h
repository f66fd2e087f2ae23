#pragma once

// What one request asks for, worked out from its sub-tasks before anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferry/http/DownloaderInternal.h"

namespace Ferry {

// The sub-tasks' ranges, touching or overlapping ones merged, in ascending order.
std::vector<ByteRange> MergeRanges(const std::vector<SubTask>& subtasks);
// "BEGIN-LAST" per range (or "BEGIN-" for an open one), joined by commas.
std::string RangeText(const std::vector<ByteRange>& ranges);
// A stream asks for one open range from the first byte needed and keeps only the sub-tasks' bytes.
RequestPlan PlanRequest(const std::vector<SubTask>& subtasks, const std::vector<Download>& downloads,
                        uint64_t openRangeLimit, bool stream = false);
// The command line of the curl tool that repeats the request by hand, as it is run: the CA file
// trusted, the proxy taken from the environment and the redirects followed the same way.
std::string CurlCommandLine(const std::string& url, const std::string& rangeText, int lowSpeedTime, int connectTimeout,
                            const std::optional<std::string>& userAgent, int requestNumber,
                            const std::optional<std::string>& caFile = std::nullopt);

}  // namespace Ferry
