// Ratio and single-thread speed of deflating an archive's stored entries with zlib at level 9
// and libdeflate at levels 9 to 12, and of inflating them again with each library: what the
// transfer copy's level and the inflater beside a download are chosen by.
//
//   deflate_levels_bench ARCHIVE [MAX_MB]   (default: the first 256 MB of stored contents)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "ferry/zip/Deflate.h"
#include "ferry/zip/StrongDeflate.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipWriter.h"

namespace {

// Wall time of one call, in seconds. The steady clock is used because setting the system time
// cannot move it. The work runs once, so each caller loops over all entries inside it.
double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inflates the whole stream in one call. The caller sizes out to the expected contents beforehand,
// because its size is the limit given to zlib and it is never grown here.
bool ZlibInflate(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
    z_stream z{};
    // Negative window bits select raw deflate: no zlib header is expected and no checksum is
    // verified at the end.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Both tests are needed: a stream that ends early leaves avail_out above zero, and one with
    // more data than out holds never reaches Z_STREAM_END.
    return result == Z_STREAM_END && z.avail_out == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ARCHIVE [MAX_MB]\n", argv[0]);
        return 2;
    }
    // The limit counts in units of 2^20 bytes, so the default is 268435456, while the printed MB
    // are 10^6 bytes.
    const uint64_t maxBytes = uint64_t(argc > 2 ? atoi(argv[2]) : 256) << 20;
    Ferry::RawSourceFile file(argv[1]);
    std::vector<std::vector<uint8_t>> contents;
    uint64_t total = 0;
    for (const Ferry::ZipEntryLayout& entry : Ferry::CheckZipStructure(argv[1])) {
        if (entry.method != 0 || entry.uncompressedSize == 0)
            continue;
        // Tested before an entry is added, so the last one may overshoot: with a limit of 1,
        // entries of 700000 bytes stop after two, at 1400000.
        if (total >= maxBytes)
            break;
        // Contents are loaded before any timing, which keeps disk reads out of the figures.
        contents.emplace_back(entry.uncompressedSize);
        file.ReadAt(entry.dataStart, contents.back().data(), entry.uncompressedSize);
        total += entry.uncompressedSize;
    }
    printf("%zu stored entries, %.1f MB of contents; one thread; stored where deflating is no gain\n", contents.size(),
           double(total) / 1e6);
    printf("%-14s %8s %12s %12s %14s\n", "deflater", "ratio", "deflate MB/s", "zlib inflate", "libdeflate inf.");
    struct Setting {
        const char* name;
        int level;  // 0: zlib at 9
    };
    for (const Setting& s : {Setting{"zlib 9", 0}, Setting{"libdeflate 9", 9}, Setting{"libdeflate 10", 10},
                             Setting{"libdeflate 11", 11}, Setting{"libdeflate 12", 12}}) {
        std::vector<std::vector<uint8_t>> streams(contents.size());
        const double deflating = Seconds([&] {
            for (size_t i = 0; i < contents.size(); i++) {
                if (s.level == 0) {
                    streams[i] = Ferry::DeflateAll(contents[i].data(), contents[i].size(), 9);
                    // An empty stream marks an entry kept stored; the totals and both inflating
                    // passes rely on that. Equal size counts as no gain.
                    if (streams[i].size() >= contents[i].size())
                        streams[i].clear();
                } else {
                    streams[i] = Ferry::DeflateStrongIfSmaller(contents[i].data(), contents[i].size(), s.level);
                }
            }
        });
        uint64_t packed = 0, inflatedBytes = 0;
        for (size_t i = 0; i < contents.size(); i++) {
            // With contents of 1000 and 500 bytes and streams of 400 and none, packed is 900 and
            // inflatedBytes 1000, giving a ratio of 0.6.
            packed += streams[i].empty() ? contents[i].size() : streams[i].size();
            inflatedBytes += streams[i].empty() ? 0 : contents[i].size();
        }
        std::vector<uint8_t> out;
        bool ok = true;
        const double zlibInflating = Seconds([&] {
            for (size_t i = 0; i < contents.size(); i++)
                if (!streams[i].empty()) {
                    out.resize(contents[i].size());
                    // The call stands before ok so that an earlier failure does not short-circuit
                    // it and skip work being timed.
                    ok = ZlibInflate(streams[i], out) && ok;
                }
        });
        const double libdeflateInflating = Seconds([&] {
            for (size_t i = 0; i < contents.size(); i++)
                if (!streams[i].empty()) {
                    out.resize(contents[i].size());
                    ok = Ferry::InflateExactly(streams[i].data(), streams[i].size(), out) && ok;
                }
        });
        if (!ok) {
            fprintf(stderr, "%s: a stream did not inflate to its contents\n", s.name);
            return 1;
        }
        // Deflating speed covers all contents, since every entry was tried; inflating speeds cover
        // only entries that have a stream.
        printf("%-14s %8.4f %12.1f %12.1f %14.1f\n", s.name, double(packed) / double(total),
               double(total) / 1e6 / deflating, double(inflatedBytes) / 1e6 / zlibInflating,
               double(inflatedBytes) / 1e6 / libdeflateInflating);
        fflush(stdout);
    }
    return 0;
}
