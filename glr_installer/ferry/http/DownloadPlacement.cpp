// The bytes of an answer go into the downloads they belong to as they arrive, and a download is
// handed over as soon as its last byte came: no answer is held whole.
#include <algorithm>

#include "ferry/base/Logging.h"
#include "ferry/http/DownloaderInternal.h"

namespace Ferry {

namespace {

// A download's buffer is sized for all of it with its first bytes, so that it never grows by
// copies; beyond this it grows as bytes come, as a range from a manifest may be wrong.
constexpr size_t MAX_FIRST_RESERVE = 64u << 20;

}  // namespace

// Each part's bytes, within the range the part claims, go to the downloads at their offsets.
class DownloadEngine::PartPlacer : public MultipartSink {
public:
    PartPlacer(DownloadEngine& owner, Transfer& transfer) : _owner(owner), _transfer(transfer) {}
    void PartBegins(ByteRange claimed) override {
        Answer& answer = _transfer.answer;
        answer.partNext = claimed.first;
        answer.partEnd = claimed.second;
        answer.partsSeen++;
    }
    void PartBytes(const uint8_t* data, size_t length) override {
        Answer& answer = _transfer.answer;
        const uint64_t next = answer.partNext;
        answer.partNext += length;
        // A part longer than its Content-Range claims brings no more than it claims.
        if (next >= answer.partEnd)
            return;
        const uint32_t usable = uint32_t(std::min<uint64_t>(length, answer.partEnd - next));
        _owner.PlaceBytes(_transfer, uint32_t(next), data, usable);
    }
    void PartEnds() override {}

private:
    DownloadEngine& _owner;
    Transfer& _transfer;
};

void DownloadEngine::AimTransfer(Request& request, UrlState* state) const {
    Transfer& transfer = *request.transfer;
    transfer.urlState = state;
    transfer.destinations.clear();
    for (const SubTask& task : request.subtasks) {
        Destination destination;
        destination.begin = _downloads[size_t(task.downloadIdx)].src.byterange.first;
        destination.downloadIdx = task.downloadIdx;
        transfer.destinations.push_back(destination);
    }
    std::stable_sort(transfer.destinations.begin(), transfer.destinations.end(),
                     [](const Destination& a, const Destination& b) { return a.begin < b.begin; });
    uint32_t reach = 0;
    for (Destination& destination : transfer.destinations) {
        reach = std::max(reach, _downloads[size_t(destination.downloadIdx)].src.byterange.second);
        destination.reach = reach;
    }
}

void DownloadEngine::AppendBytes(Download& download, const uint8_t* bytes, size_t length) {
    if (!download.streamed) {
        download.data.insert(download.data.end(), bytes, bytes + length);
        if (download.arrivalCallback)
            download.arrivalCallback(bytes, length);
        return;
    }
    try {
        download.dataCallback(bytes, uint32_t(length));
    } catch (...) {
        _callerFailed = true;
        throw;
    }
    download.handedOver += length;
}

bool DownloadEngine::ServesOnlyStreamed(const Transfer& transfer) const {
    if (transfer.destinations.empty())
        return false;
    for (const Destination& destination : transfer.destinations)
        if (!_downloads[size_t(destination.downloadIdx)].streamed)
            return false;
    return true;
}

void DownloadEngine::PlaceBytes(Transfer& transfer, uint32_t offset, const uint8_t* bytes, uint32_t length) {
    const uint64_t to = uint64_t(offset) + length;
    const std::vector<Destination>& destinations = transfer.destinations;
    auto it = std::upper_bound(destinations.begin(), destinations.end(), offset,
                               [](uint32_t at, const Destination& d) { return at < d.reach; });
    bool held = false, completed = false;
    for (; it != destinations.end() && it->begin < to; ++it) {
        Download& download = _downloads[size_t(it->downloadIdx)];
        if (download.complete)
            continue;
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        std::vector<uint8_t>& buffer = download.data;
        const uint64_t have = begin + uint64_t(download.Have());
        const uint64_t from = std::max<uint64_t>(have, offset);
        const uint64_t upto = std::min<uint64_t>(end, to);
        if (from >= upto)
            continue;
        if (from > have) {
            held = true;
            continue;
        }
        if (buffer.empty() && end != OPEN_RANGE_END && !download.streamed)
            buffer.reserve(std::min<size_t>(end - begin, MAX_FIRST_RESERVE));
        AppendBytes(download, bytes + (from - offset), size_t(upto - from));
        if (end != OPEN_RANGE_END && download.Have() == end - begin) {
            download.complete = true;
            completed = true;
        }
    }
    if (held) {
        Part piece;
        piece.range = {offset, uint32_t(to)};
        piece.data.assign(bytes, bytes + length);
        transfer.answer.heldParts.push_back(std::move(piece));
    }
    if (completed && transfer.urlState)
        DeliverCompleted(*transfer.urlState);
}

bool DownloadEngine::ReceiveBody(Transfer& transfer, const uint8_t* bytes, size_t length) {
    Answer& answer = transfer.answer;
    const uint64_t before = answer.bodyBytes;
    answer.bodyBytes += length;
    // An error page: its status tells what went wrong.
    if (answer.status != 206)
        return true;
    if (!answer.boundary.empty()) {
        if (!answer.multipart)
            answer.multipart = std::make_unique<MultipartReader>(answer.boundary);
        PartPlacer placer(*this, transfer);
        if (answer.multipart->Feed(bytes, length, placer))
            return true;
        answer.multipartProblem = answer.multipart->Problem();
        return false;
    }
    if (before == 0)
        answer.partsSeen = 1;
    // A single range: the answer is the range its Content-Range names, and no more.
    const uint64_t offset = answer.contentRange.first + before;
    if (offset >= answer.contentRange.second)
        return true;
    const uint32_t usable = uint32_t(std::min<uint64_t>(length, answer.contentRange.second - offset));
    PlaceBytes(transfer, uint32_t(offset), bytes, usable);
    return true;
}

std::vector<Part> DownloadEngine::TakeParts(Answer& whole, size_t& partCount) {
    std::vector<Part> parts;
    if (whole.streaming) {
        for (Part& part : whole.keptParts)
            if (!part.data.empty()) {
                part.range.second = part.range.first + uint32_t(part.data.size());
                parts.push_back(std::move(part));
            }
        partCount = parts.size();
    } else {
        parts = std::move(whole.heldParts);
        partCount = std::max(whole.partsSeen, size_t(whole.boundary.empty() ? 1 : 0));
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Part& a, const Part& b) { return a.range.first < b.range.first; });
    return parts;
}

}  // namespace Ferry
