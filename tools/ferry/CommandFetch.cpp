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

const char* const USAGE =
    "Usage: ferry fetch URL RANGES [--no-multipart] [--check FILE] [--ca-file PEM]\n"
    "Downloads byte ranges of the http:// or https:// URL and prints how many ranges, and how many\n"
    "bytes were requested and received. RANGES is a file with one range \"BEGIN END\" per line, in\n"
    "bytes from the start of the file; END is exclusive, unlike an HTTP Range header: \"0 100\" is\n"
    "the first 100 bytes, HTTP's 0-99.\n"
    "  --no-multipart  one range per request\n"
    "  --check FILE    compare every range received with the same bytes of FILE, a local copy\n"
    "  --ca-file PEM   trust the certificates of PEM instead of the system's store\n";

// The ranges are half-open, which the benchmarks' range files rely on.
std::vector<Range> ReadRanges(const char* path) {
    // A bad line ends the whole read, so the caller gets a complete list or none.
    Ferry::StdioFileHolder file(path, "r");
    std::vector<Range> ranges;
    char line[256];
    // Counting starts at 1, so the error names the line as an editor shows it.
    for (int number = 1; fgets(line, sizeof(line), file); number++) {
        std::vector<std::string> words;
        // fgets keeps the line end, so "\r" and "\n" are separators too; otherwise they would
        // stick to the second number.
        stdext::split(words, line, " \t\r\n");
        uint32_t begin = 0, end = 0;
        // Empty and reversed ranges are refused: "0 100" passes, "100 100" does not. That also
        // keeps the unsigned subtraction in RunFetch from wrapping. An end at or above
        // OPEN_RANGE_END is refused, so no listed range can carry that value.
        if (words.size() != 2 || Ferry::ParseDecimal(words[0], begin) != Ferry::NumberFault::None ||
            Ferry::ParseDecimal(words[1], end) != Ferry::NumberFault::None || begin >= end ||
            end >= Ferry::OPEN_RANGE_END)
            Ferry::g_logger->errorf("Bad range on line %d of \"%s\": %s", number, path, line);
        // Lines keep their order, and a repeated or overlapping range stays a range of its own.
        ranges.emplace_back(begin, end);
    }
    return ranges;
}

}  // namespace

int RunFetch(int argc, char** argv) {
    bool noMultipart = false;
    std::string checkFile, caFile;
    CommandLine line("fetch", USAGE);
    line.Flag("--no-multipart", noMultipart);
    line.Value("--check", checkFile);
    line.Value("--ca-file", caFile);
    std::vector<std::string> operands;
    // Exactly two operands are accepted, so both indexes used below exist.
    const int stop = line.Parse(argc, argv, operands, 2, 2);
    if (stop >= 0)
        return stop;
    const std::string problem = NotHttpUrlProblem(operands[0]);
    if (!problem.empty()) {
        line.Refuse(problem);
        return 2;
    }
    // These pointers borrow from strings that must stay unchanged until the lambda has run.
    const char* url = operands[0].c_str();
    const char* rangesPath = operands[1].c_str();
    const char* checkPath = checkFile.empty() ? nullptr : checkFile.c_str();

    return RunReportingErrors([&] {
        const std::vector<Range> ranges = ReadRanges(rangesPath);
        Ferry::StdioFileHolder reference;
        if (checkPath)
            reference = Ferry::StdioFileHolder(checkPath, "rb");
        uint64_t requested = 0;
        size_t mismatches = 0;
        // The callbacks share this buffer, the file position and the mismatch count without a
        // lock, so they must run one at a time.
        std::vector<uint8_t> expected;
        Ferry::ServerRegistry servers;
        servers.SetCaFile(caFile);
        Ferry::Downloader downloader(servers);
        downloader.SetMultipartBlocked(noMultipart);
        for (const Range& range : ranges) {
            // One range fits 32 bits, but the sum may not. Overlaps count twice: "0 100" and "50
            // 150" add up to 200.
            requested += range.second - range.first;
            // The range is copied into the callback, which may run after this loop iteration has
            // ended.
            downloader.EnqueueDownload(Ferry::DownloadSource(url, range.first, range.second),
                                       [&, range](const void* data, uint32_t length) {
                                           if (!checkPath)
                                               return;
                                           expected.resize(length);
                                           // Each callback seeks for itself, so ranges may arrive
                                           // in any order. A failed seek, a FILE too short for the
                                           // range and differing bytes all count as one mismatch.
                                           if (fseek(reference, long(range.first), SEEK_SET) != 0 ||
                                               fread(expected.data(), 1, length, reference) != length ||
                                               memcmp(expected.data(), data, length) != 0)
                                               mismatches++;
                                       });
        }
        downloader.DownloadAll();
        // Reported once, after all downloads, so the count covers the whole batch; the summary
        // below is then not printed.
        if (mismatches)
            Ferry::g_logger->errorf("%zu of %zu ranges differ from \"%s\"", mismatches, ranges.size(), checkPath);
        printf("ranges %zu\nrequested %" PRIu64 "\nreceived %" PRIu64 "\n", ranges.size(), requested,
               downloader.TotalBytesDownloaded());
    });
}
