// Assembly of received parts into downloads, for any set of downloads and any parts a server
// could send (overlapping, short, longer than their Content-Range, gaps between them). Every
// part carries the true bytes of the offsets it claims, so whatever reaches a download's
// callback must be exactly the bytes of its range, or the assembly must refuse with an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "DownloaderProbe.h"
#include "FuzzSupport.h"

namespace {

const char* const URL = "http://mirror.example.net/base/pak001.pk4";

uint8_t TrueByte(uint32_t offset) {
    return uint8_t((offset * 37u + 11u) % 251u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    FuzzedDataProvider input(data, size);

    Ferry::ServerRegistry servers;
    Ferry::DownloadEngine downloader(servers);
    Ferry::DownloaderProbe probe(downloader);
    const int downloadCount = input.ConsumeIntegralInRange<int>(1, 8);
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t cursor = input.ConsumeIntegralInRange<uint32_t>(0, 1000);
    for (int i = 0; i < downloadCount; i++) {
        // Mostly ascending, sometimes overlapping the previous one, as the plan may ask.
        const uint32_t begin =
            input.ConsumeBool() ? cursor : cursor - std::min(cursor, input.ConsumeIntegral<uint8_t>() + 0u);
        const uint32_t end = begin + input.ConsumeIntegralInRange<uint32_t>(1, 300);
        ranges.emplace_back(begin, end);
        cursor = end + input.ConsumeIntegralInRange<uint32_t>(0, 40);
    }
    std::vector<int> calls(ranges.size(), 0);
    for (size_t i = 0; i < ranges.size(); i++) {
        downloader.EnqueueDownload(Ferry::DownloadSource(URL, ranges[i].first, ranges[i].second),
                                   [&, i](const void* bytes, uint32_t length) {
                                       calls[i]++;
                                       const uint8_t* received = static_cast<const uint8_t*>(bytes);
                                       if (length != ranges[i].second - ranges[i].first)
                                           abort();
                                       for (uint32_t k = 0; k < length; k++)
                                           if (received[k] != TrueByte(ranges[i].first + k))
                                               abort();
                                   });
    }

    std::vector<Ferry::Part> parts(input.ConsumeIntegralInRange<size_t>(0, 10));
    for (Ferry::Part& part : parts) {
        const uint32_t first = input.ConsumeIntegralInRange<uint32_t>(0, cursor + 50);
        const uint32_t claimed = input.ConsumeIntegralInRange<uint32_t>(1, 400);
        part.range = {first, first + claimed};
        const uint32_t carried = input.ConsumeIntegralInRange<uint32_t>(0, claimed + 20);
        for (uint32_t k = 0; k < carried; k++)
            part.data.push_back(k < claimed ? TrueByte(first + k) : uint8_t(~TrueByte(first + k)));
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.range.first < b.range.first; });

    const std::vector<Ferry::SubTask> subtasks = probe.WholeDownloads();
    try {
        probe.Assemble(URL, subtasks, parts);
    } catch (const Ferry::ErrorException&) {
        return 0;
    }
    for (int count : calls)
        if (count != 1)
            abort();
    return 0;
}
