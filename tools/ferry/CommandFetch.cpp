// ferry fetch: byte ranges of one URL through the library's downloader, for trying a server or
// a mirror by hand and for measuring how many requests and bytes a batch of ranges costs.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdString.h"
#include "ferry/http/Downloader.h"

namespace {

using Range = std::pair<uint32_t, uint32_t>;

const char* const USAGE = "Usage: ferry fetch URL RANGES [--no-multipart] [--check FILE]\n";

// RANGES holds one half-open range "BEGIN END" per line. --check compares every delivered range
// with the same bytes of a local copy of the file.
std::vector<Range> ReadRanges(const char* path) {
    Ferry::StdioFileHolder file(path, "r");
    std::vector<Range> ranges;
    char line[256];
    for (int number = 1; fgets(line, sizeof(line), file); number++) {
        std::vector<std::string> words;
        stdext::split(words, line, " \t\r\n");
        uint32_t begin = 0, end = 0;
        if (words.size() != 2 || Ferry::ParseDecimal(words[0], begin) != Ferry::NumberFault::None ||
            Ferry::ParseDecimal(words[1], end) != Ferry::NumberFault::None || begin >= end ||
            end >= Ferry::OPEN_RANGE_END)
            Ferry::g_logger->errorf("Bad range on line %d of \"%s\": %s", number, path, line);
        ranges.emplace_back(begin, end);
    }
    return ranges;
}

}  // namespace

int RunFetch(int argc, char** argv) {
    bool noMultipart = false;
    const char* checkPath = nullptr;
    std::vector<const char*> operands;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--no-multipart") == 0) {
            noMultipart = true;
        } else if (strcmp(argv[i], "--check") == 0 && i + 1 < argc) {
            checkPath = argv[++i];
        } else if (argv[i][0] == '-') {
            fputs(USAGE, stderr);
            return 2;
        } else {
            operands.push_back(argv[i]);
        }
    }
    if (operands.size() != 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    const char* url = operands[0];
    const char* rangesPath = operands[1];

    return RunReportingErrors([&] {
        const std::vector<Range> ranges = ReadRanges(rangesPath);
        Ferry::StdioFileHolder reference;
        if (checkPath)
            reference = Ferry::StdioFileHolder(checkPath, "rb");
        uint64_t requested = 0;
        size_t mismatches = 0;
        std::vector<uint8_t> expected;
        Ferry::ServerRegistry servers;
        Ferry::Downloader downloader(servers);
        downloader.SetMultipartBlocked(noMultipart);
        for (const Range& range : ranges) {
            requested += range.second - range.first;
            downloader.EnqueueDownload(Ferry::DownloadSource(url, range.first, range.second),
                                       [&, range](const void* data, uint32_t length) {
                                           if (!checkPath)
                                               return;
                                           expected.resize(length);
                                           if (fseek(reference, long(range.first), SEEK_SET) != 0 ||
                                               fread(expected.data(), 1, length, reference) != length ||
                                               memcmp(expected.data(), data, length) != 0)
                                               mismatches++;
                                       });
        }
        downloader.DownloadAll();
        if (mismatches)
            Ferry::g_logger->errorf("%zu of %zu ranges differ from \"%s\"", mismatches, ranges.size(), checkPath);
        printf("ranges %zu\nrequested %" PRIu64 "\nreceived %" PRIu64 "\n", ranges.size(), requested,
               downloader.TotalBytesDownloaded());
    });
}
