/*
 * Copies an archive with its stored entries deflated: the layouts are read and sorted by name,
 * then cut into runs that bound the contents held in memory. Within a run, workers read and
 * deflate entries in parallel, while the calling thread waits for them in index order and writes
 * each result. Workers touch only their own slot of the run's results, and the writer is used by
 * the calling thread alone, so the output order doesn't depend on which job ends first.
 */
#include "ferry/zip/DeflatedCopy.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <zlib.h>

#include "ferry/base/Logging.h"
#include "ferry/base/OrderedJobs.h"
#include "ferry/zip/StrongDeflate.h"
#include "ferry/zip/ZipStructure.h"
#include "ferry/zip/ZipWriter.h"

namespace Ferry {

namespace {

const uint16_t METHOD_STORED = 0;
const uint16_t METHOD_DEFLATED = 8;
// The flag bits that tell the strongest compression; the UTF-8 name bit is kept.
const uint16_t FLAGS_MAXIMUM = 2;
const uint16_t FLAG_UTF8 = 0x800;

// One entry of the copy, made on a worker.
struct CopiedEntry {
    std::vector<uint8_t> data;
    // Set only when the worker deflated the entry itself; one that was already deflated in the
    // source keeps false, and its method and flags with it.
    bool deflated = false;
};

// Entries split into runs of about `maxBytes` of contents to deflate, so that a run's results
// are held together; each run's entries go to the workers as separate jobs.
std::vector<size_t> RunStarts(const std::vector<ZipEntryLayout>& entries, uint64_t maxBytes) {
    std::vector<size_t> starts{0};
    uint64_t bytes = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        // The test on `bytes` keeps a run from being closed before it holds anything to deflate,
        // so a single oversized entry still gets in. With a limit of 96 and stored sizes 60, 30
        // and 20, the third would make 110, so the starts are 0, 2 and the closing 3.
        if (bytes > 0 && bytes + entries[i].uncompressedSize > maxBytes) {
            starts.push_back(i);
            bytes = 0;
        }
        bytes += entries[i].method == METHOD_STORED ? entries[i].uncompressedSize : 0;
    }
    // The closing element lets a run's length be taken as the next start minus its own; without
    // entries the result is {0, 0}, one run of no jobs.
    starts.push_back(entries.size());
    return starts;
}

}  // namespace

DeflatedCopyTotals WriteDeflatedCopy(const std::string& source, const std::string& destination, Executor& executor,
                                     const DeflatedCopySettings& settings) {
    const int level = settings.level > 0 ? settings.level : DEFAULT_TRANSFER_COPY_LEVEL;
    if (level > STRONG_DEFLATE_MAX_LEVEL)
        g_logger->errorf(lcFailure, "Deflate level %d is beyond the strongest, %d", level, STRONG_DEFLATE_MAX_LEVEL);
    std::vector<ZipEntryLayout> entries = CheckZipStructure(source);
    std::sort(entries.begin(), entries.end(),
              [](const ZipEntryLayout& a, const ZipEntryLayout& b) { return a.name < b.name; });
    // Sorting has put equal names side by side. Unique names also leave std::sort, which is not
    // stable, just one possible order.
    for (size_t i = 1; i < entries.size(); i++)
        if (entries[i].name == entries[i - 1].name)
            g_logger->errorf(lcFailure, "Archive %s holds %s twice", source.c_str(), entries[i].name.c_str());

    RawSourceFile input(source);
    ZipWriter writer(destination);
    DeflatedCopyTotals totals;
    const std::vector<size_t> starts = RunStarts(entries, settings.maxBytesInFlight);
    for (size_t r = 0; r + 1 < starts.size(); r++) {
        const size_t first = starts[r];
        const int count = int(starts[r + 1] - first);
        // Sized before the jobs start and never resized, since they hold references into it;
        // declared before `jobs`, it is also destroyed after it.
        std::vector<CopiedEntry> copied(static_cast<size_t>(count));
        OrderedJobs jobs(executor, count, executor.Threads(), [&](int index, const std::atomic<bool>&) {
            const ZipEntryLayout& entry = entries[first + size_t(index)];
            CopiedEntry& out = copied[size_t(index)];
            std::vector<uint8_t> data(entry.compressedSize);
            input.ReadAt(entry.dataStart, data.data(), data.size());
            if (entry.method == METHOD_STORED) {
                // The copy takes over the source's CRC and size, so the bytes must match them
                // before they are deflated.
                if (data.size() != entry.uncompressedSize ||
                    uint32_t(crc32(0, data.data(), uInt(data.size()))) != entry.crc)
                    g_logger->errorf(lcFailure, "Stored entry %s of %s does not hold the data its CRC-32 tells",
                                     entry.name.c_str(), source.c_str());
                out.data = DeflateStrongIfSmaller(data.data(), data.size(), level);
                // Empty means no gain, and an empty entry also ends here: both stay stored.
                out.deflated = !out.data.empty();
            }
            if (!out.deflated)
                out.data = std::move(data);
            return true;
        });
        for (int i = 0; i < count; i++) {
            jobs.Wait(i);
            const ZipEntryLayout& entry = entries[first + size_t(i)];
            CopiedEntry& out = copied[size_t(i)];
            ZipWriter::EntryHeader header{entry.name,  entry.dosDate,         entry.method,
                                          entry.flags, entry.internalAttribs, entry.externalAttribs};
            if (out.deflated) {
                header.method = METHOD_DEFLATED;
                // Flags 0x808 become 0x802: the name bit stays, the rest gives way to the level
                // bits.
                header.flags = uint16_t((entry.flags & FLAG_UTF8) | FLAGS_MAXIMUM);
                totals.deflated++;
            }
            writer.BeginEntry(header);
            writer.WriteEntryData(out.data.data(), out.data.size());
            writer.EndEntry(entry.crc, entry.uncompressedSize);
            totals.entries++;
            totals.contentsBytes += entry.uncompressedSize;
            totals.sourceDataBytes += entry.compressedSize;
            totals.copyDataBytes += out.data.size();
            // Frees the entry's bytes once written rather than at the end of the run.
            out = CopiedEntry();
        }
    }
    writer.Close();
    return totals;
}

}  // namespace Ferry
