// The bytes of an answer go into the downloads they belong to as they arrive, and a download is
// handed over as soon as its last byte came: no answer is held whole.
#include <algorithm>

#include "ferry/base/Logging.h"
#include "ferry/http/Downloader.h"
#include "ferry/http/MultipartReader.h"

namespace Ferry {

namespace {

// A download's buffer is sized for all of it with its first bytes, so that it never grows by
// copies; beyond this it grows as bytes come, as a range from a manifest may be wrong.
constexpr size_t MAX_FIRST_RESERVE = 64u << 20;

}  // namespace

// Each part's bytes, within the range the part claims, go to the downloads at their offsets.
class Downloader::PartPlacer : public MultipartSink {
public:
    PartPlacer(Downloader& owner, CurlResponse& response) : _owner(owner), _response(response) {}
    void PartBegins(ByteRange claimed) override {
        _response.partNext = claimed.first;
        _response.partEnd = claimed.second;
        _response.partsSeen++;
    }
    void PartBytes(const uint8_t* data, size_t length) override {
        const uint64_t next = _response.partNext;
        _response.partNext += length;
        // A part longer than its Content-Range claims brings no more than it claims.
        if (next >= _response.partEnd)
            return;
        const uint32_t usable = uint32_t(std::min<uint64_t>(length, _response.partEnd - next));
        _owner.PlaceBytes(_response, uint32_t(next), data, usable);
    }
    void PartEnds() override {}

private:
    Downloader& _owner;
    CurlResponse& _response;
};

void Downloader::AimResponse(Request& request, UrlState* state) const {
    CurlResponse& response = *request.response;
    response.urlState = state;
    response.destinations.clear();
    for (const SubTask& task : request.subtasks) {
        Destination destination;
        destination.begin = _downloads[size_t(task.downloadIdx)].src.byterange.first;
        destination.downloadIdx = task.downloadIdx;
        response.destinations.push_back(destination);
    }
    std::stable_sort(response.destinations.begin(), response.destinations.end(),
                     [](const Destination& a, const Destination& b) { return a.begin < b.begin; });
    uint32_t reach = 0;
    for (Destination& destination : response.destinations) {
        reach = std::max(reach, _downloads[size_t(destination.downloadIdx)].src.byterange.second);
        destination.reach = reach;
    }
}

void Downloader::AppendBytes(Download& download, const uint8_t* bytes, size_t length) {
    download.data.insert(download.data.end(), bytes, bytes + length);
    if (download.arrivalCallback)
        download.arrivalCallback(bytes, length);
}

void Downloader::PlaceBytes(CurlResponse& response, uint32_t offset, const uint8_t* bytes, uint32_t length) {
    const uint64_t to = uint64_t(offset) + length;
    const std::vector<Destination>& destinations = response.destinations;
    auto it = std::upper_bound(destinations.begin(), destinations.end(), offset,
                               [](uint32_t at, const Destination& d) { return at < d.reach; });
    bool held = false, completed = false;
    for (; it != destinations.end() && it->begin < to; ++it) {
        Download& download = _downloads[size_t(it->downloadIdx)];
        if (download.complete)
            continue;
        const uint32_t begin = download.src.byterange.first, end = download.src.byterange.second;
        std::vector<uint8_t>& buffer = download.data;
        const uint64_t have = begin + uint64_t(buffer.size());
        const uint64_t from = std::max<uint64_t>(have, offset);
        const uint64_t upto = std::min<uint64_t>(end, to);
        if (from >= upto)
            continue;
        if (from > have) {
            held = true;
            continue;
        }
        if (buffer.empty() && end != OPEN_RANGE_END)
            buffer.reserve(std::min<size_t>(end - begin, MAX_FIRST_RESERVE));
        AppendBytes(download, bytes + (from - offset), size_t(upto - from));
        if (end != OPEN_RANGE_END && buffer.size() == size_t(end - begin)) {
            download.complete = true;
            completed = true;
        }
    }
    if (held) {
        CurlResponse piece;
        piece.onerange = {offset, uint32_t(to)};
        piece.data.assign(bytes, bytes + length);
        response.heldParts.push_back(std::move(piece));
    }
    if (completed && response.urlState)
        DeliverCompleted(*response.urlState);
}

bool Downloader::ReceiveBody(CurlResponse& response, const uint8_t* bytes, size_t length) {
    const uint64_t before = response.bodyBytes;
    response.bodyBytes += length;
    // An error page: its status tells what went wrong.
    if (response.status != 206)
        return true;
    if (!response.boundary.empty()) {
        if (!response.multipart)
            response.multipart = std::make_unique<MultipartReader>(response.boundary);
        PartPlacer placer(*this, response);
        if (response.multipart->Feed(bytes, length, placer))
            return true;
        response.multipartProblem = response.multipart->Problem();
        return false;
    }
    if (before == 0)
        response.partsSeen = 1;
    // A single range: the answer is the range its Content-Range names, and no more.
    const uint64_t offset = response.onerange.first + before;
    if (offset >= response.onerange.second)
        return true;
    const uint32_t usable = uint32_t(std::min<uint64_t>(length, response.onerange.second - offset));
    PlaceBytes(response, uint32_t(offset), bytes, usable);
    return true;
}

std::vector<Downloader::CurlResponse> Downloader::TakeParts(CurlResponse& whole, size_t& partCount) {
    std::vector<CurlResponse> parts;
    if (whole.streaming) {
        for (CurlResponse& part : whole.keptParts)
            if (!part.data.empty()) {
                part.onerange.second = part.onerange.first + uint32_t(part.data.size());
                parts.push_back(std::move(part));
            }
        partCount = parts.size();
    } else {
        parts = std::move(whole.heldParts);
        partCount = std::max(whole.partsSeen, size_t(whole.boundary.empty() ? 1 : 0));
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const CurlResponse& a, const CurlResponse& b) { return a.onerange.first < b.onerange.first; });
    return parts;
}

}  // namespace Ferry
