// One answer to a range request, as a server might send it. The input is the request's ranges
// on the first line ("0-9,50-" as in a Range header, LF-terminated), then the answer's header
// lines (each ending in CR LF, up to an empty one), then its body. The answer goes through the
// downloader's header and body callbacks in pieces of random sizes (drawn from the input), the
// multipart reader as the pieces come and the assembly of downloads. A multipart body must also
// come apart the same whether it is read whole or in those pieces.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "DownloaderProbe.h"
#include "FuzzSupport.h"
#include "ferry/http/MultipartReader.h"

namespace {

constexpr size_t MAX_RANGES = 32;
constexpr uint64_t FRAMING_ALLOWANCE = 65536 + 4096 * MAX_RANGES;
constexpr uint64_t OPEN_RANGE_LIMIT = 1 << 20;
const char* const URL = "http://mirror.example.net/base/pak000.pk4";

// Queues the ranges of a Range header value; returns the bytes a request for them may bring.
uint64_t EnqueueRanges(Ferry::DownloadEngine& downloader, const std::string& text,
                       std::vector<std::vector<uint8_t>>& delivered) {
    uint64_t useful = FRAMING_ALLOWANCE;
    size_t pos = 0;
    while (pos < text.size() && delivered.size() < MAX_RANGES) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        char* rest = nullptr;
        const unsigned long long first = strtoull(item.c_str(), &rest, 10);
        if (rest == item.c_str() || *rest != '-' || first >= Ferry::OPEN_RANGE_END)
            continue;
        const char* lastText = rest + 1;
        uint32_t end = Ferry::OPEN_RANGE_END;
        if (*lastText) {
            const unsigned long long last = strtoull(lastText, &rest, 10);
            if (*rest || last < first || last + 1 >= Ferry::OPEN_RANGE_END)
                continue;
            end = uint32_t(last + 1);
        }
        const size_t slot = delivered.size();
        delivered.emplace_back();
        downloader.EnqueueDownload(Ferry::DownloadSource(URL, uint32_t(first), end),
                                   [&delivered, slot](const void* data, uint32_t length) {
                                       const uint8_t* bytes = static_cast<const uint8_t*>(data);
                                       delivered[slot].assign(bytes, bytes + length);
                                   });
        useful += end == Ferry::OPEN_RANGE_END ? OPEN_RANGE_LIMIT : uint64_t(end - first);
    }
    return useful;
}

// Every event of a multipart body, in order.
class EventLog : public Ferry::MultipartSink {
public:
    void PartBegins(std::pair<uint32_t, uint32_t> claimed) override {
        text += "[" + std::to_string(claimed.first) + "-" + std::to_string(claimed.second) + ":";
    }
    void PartBytes(const uint8_t* data, size_t length) override {
        text.append(reinterpret_cast<const char*>(data), length);
    }
    void PartEnds() override { text += "]"; }
    std::string text;
};

// Piece sizes from 1 byte to a few KiB, drawn from a seed that the input decides.
std::vector<size_t> PieceSizes(const std::string& input, size_t total) {
    std::minstd_rand random(uint32_t(std::hash<std::string>()(input)));
    std::vector<size_t> sizes;
    for (size_t given = 0; given < total;) {
        const int kind = int(random() % 4);
        size_t size = kind == 0   ? 1
                      : kind == 1 ? 1 + random() % 8
                      : kind == 2 ? 1 + random() % 200
                                  : 1 + random() % 5000;
        size = std::min(size, total - given);
        sizes.push_back(size);
        given += size;
    }
    return sizes;
}

std::string ReadBody(const std::string& delimiter, const std::string& body, const std::vector<size_t>& pieces) {
    Ferry::MultipartReader reader(delimiter);
    EventLog log;
    size_t at = 0;
    for (size_t size : pieces) {
        if (!reader.Feed(reinterpret_cast<const uint8_t*>(body.data()) + at, size, log))
            return log.text + "!" + reader.Problem();
        at += size;
    }
    return log.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t requestEnd = input.find('\n');
    if (requestEnd == std::string::npos)
        return 0;

    Ferry::ServerRegistry servers;
    Ferry::DownloadEngine downloader(servers);
    std::vector<std::vector<uint8_t>> delivered;
    try {
        const uint64_t useful = EnqueueRanges(downloader, input.substr(0, requestEnd), delivered);
        if (delivered.empty())
            return 0;
        Ferry::DownloaderProbe probe(downloader);
        const std::vector<Ferry::SubTask> subtasks = probe.WholeDownloads();
        probe.BeginResponse(URL, useful);

        size_t pos = requestEnd + 1;
        for (;;) {
            const size_t lineEnd = input.find("\r\n", pos);
            if (lineEnd == std::string::npos)
                return 0;
            const std::string line = input.substr(pos, lineEnd + 2 - pos);
            pos = lineEnd + 2;
            if (line == "\r\n")
                break;
            if (!probe.Header(line))
                return 0;
        }
        const std::string body = input.substr(pos);
        const std::vector<size_t> pieces = PieceSizes(input, body.size());
        const std::string boundary = probe.Response().boundary;
        if (boundary.size() > 4 && ReadBody(boundary, body, {body.size()}) != ReadBody(boundary, body, pieces))
            abort();
        // In pieces, as the HTTP library hands them over.
        size_t at = 0;
        for (size_t piece : pieces) {
            if (!probe.Body(body.data() + at, piece))
                return 0;
            at += piece;
        }
        probe.Finish(subtasks);
    } catch (const Ferry::ErrorException&) {
    }
    return 0;
}
