#pragma once

// What one request asks for, worked out from its sub-tasks before anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferry/http/Downloader.h"

namespace Ferry {

using ByteRange = std::pair<uint32_t, uint32_t>;

struct RequestPlan {
    std::vector<ByteRange> ranges;  // merged, ascending
    std::string rangeText;          // "0-199,500-599" for the Range header
    int64_t weightedSize = 0;       // the sub-tasks' share of their downloads' progress weights
    uint64_t maxBodySize = 0;       // most body bytes a correct answer may carry
    bool openRange = false;         // a range runs to the end of a file of unknown size
};

// The sub-tasks' ranges, touching or overlapping ones merged, in ascending order.
std::vector<ByteRange> MergeRanges(const std::vector<Downloader::SubTask>& subtasks);
// "BEGIN-LAST" per range (or "BEGIN-" for an open one), joined by commas.
std::string RangeText(const std::vector<ByteRange>& ranges);
RequestPlan PlanRequest(const std::vector<Downloader::SubTask>& subtasks,
                        const std::vector<Downloader::Download>& downloads, uint64_t openRangeLimit);
// The command line of the curl tool that repeats the request by hand.
std::string CurlCommandLine(const std::string& url, const std::string& rangeText, int lowSpeedTime, int connectTimeout,
                            const std::optional<std::string>& userAgent, int requestNumber);

}  // namespace Ferry
