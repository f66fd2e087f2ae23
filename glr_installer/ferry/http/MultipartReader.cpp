#include "ferry/http/MultipartReader.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include "ferry/base/Logging.h"
#include "ferry/http/DownloaderInternal.h"
#include "ferry/http/Multipart.h"

namespace Ferry {

namespace {

// A part's headers are a line or two; more than this is not an answer to a range request.
constexpr size_t MAX_PART_HEADERS = 8192;

const char* const HEADERS_UNENDED = "Failed to find end of part headers";
const char* const RANGE_MISSING = "Failed to find range in part headers";

// The last Content-Range of the header lines in [begin, end) of `block`, each ending in CR LF.
ByteRange ClaimedRange(const std::string& block, size_t begin, size_t end) {
    ByteRange range{OPEN_RANGE_END, OPEN_RANGE_END};
    uint32_t ignoredTotal = 0;
    while (begin < end) {
        const size_t lineEnd = block.find("\r\n", begin);
        const std::string line = block.substr(begin, lineEnd - begin);
        begin = lineEnd + 2;
        if (const char* rest = CheckHttpPrefix(line, "Content-Range:")) {
            while (*rest == ' ' || *rest == '\t') rest++;
            if (strncasecmp(rest, "bytes ", 6) == 0)
                ParseContentRangeValue(rest + 6, range, ignoredTotal);
        }
    }
    return range;
}

}  // namespace

MultipartReader::MultipartReader(std::string delimiter) : _delimiter(std::move(delimiter)) {
    FERRY_ASSERT(_delimiter.size() > 4);
}

bool MultipartReader::Feed(const uint8_t* data, size_t length, MultipartSink& sink) {
    size_t pos = 0;
    while (pos < length && _state != State::Failed) {
        bool found = false;
        switch (_state) {
        case State::Start:
            pos += ReadStart(data + pos, length - pos);
            break;
        case State::Preamble:
        case State::Data: {
            const bool inPart = _state == State::Data;
            pos += Scan(data + pos, length - pos, inPart ? &sink : nullptr, found);
            if (found) {
                if (inPart)
                    sink.PartEnds();
                _state = State::Headers;
                _block.clear();
            }
            break;
        }
        case State::Headers:
            pos += ReadHeaders(data + pos, length - pos, sink);
            break;
        case State::Epilogue:
            pos = length;
            break;
        case State::Failed:
            break;
        }
    }
    return _state != State::Failed;
}

// The body may open with its first delimiter, without the CR LF that every later one needs.
size_t MultipartReader::ReadStart(const uint8_t* data, size_t length) {
    const size_t dashes = _delimiter.size() - 2;
    size_t used = 0;
    while (used < length && _tail.size() < dashes && char(data[used]) == _delimiter[2 + _tail.size()])
        _tail += char(data[used++]);
    if (_tail.size() == dashes) {
        _tail.clear();
        _state = State::Headers;
        _block.clear();
    } else if (used < length) {
        // Not the first delimiter: what was held is preamble, and may start a delimiter itself.
        const std::string held = std::move(_tail);
        _tail.clear();
        _state = State::Preamble;
        bool found = false;
        Scan(reinterpret_cast<const uint8_t*>(held.data()), held.size(), nullptr, found);
    }
    return used;
}

size_t MultipartReader::Scan(const uint8_t* data, size_t length, MultipartSink* sink, bool& found) {
    found = false;
    const size_t size = _delimiter.size();
    if (!_tail.empty()) {
        // A delimiter may begin among the held bytes and end in these.
        std::string joined = _tail;
        joined.append(reinterpret_cast<const char*>(data), std::min(length, size));
        for (size_t p = 0; p < _tail.size(); p++) {
            const size_t compared = std::min(joined.size() - p, size);
            if (memcmp(joined.data() + p, _delimiter.data(), compared) != 0)
                continue;
            Emit(reinterpret_cast<const uint8_t*>(_tail.data()), p, sink);
            if (compared == size) {
                const size_t used = p + size - _tail.size();
                _tail.clear();
                found = true;
                return used;
            }
            // Still only the start of one: every byte given is held.
            _tail = joined.substr(p);
            return length;
        }
        Emit(reinterpret_cast<const uint8_t*>(_tail.data()), _tail.size(), sink);
        _tail.clear();
    }
    const void* match = memmem(data, length, _delimiter.data(), size);
    if (match) {
        const size_t at = size_t(static_cast<const uint8_t*>(match) - data);
        Emit(data, at, sink);
        found = true;
        return at + size;
    }
    size_t keep = std::min(length, size - 1);
    while (keep > 0 && memcmp(data + length - keep, _delimiter.data(), keep) != 0) keep--;
    Emit(data, length - keep, sink);
    _tail.assign(reinterpret_cast<const char*>(data + length - keep), keep);
    return length;
}

size_t MultipartReader::ReadHeaders(const uint8_t* data, size_t length, MultipartSink& sink) {
    // The two bytes after a delimiter end its line, or close the body as "--".
    const size_t before = _block.size();
    const size_t cap = MAX_PART_HEADERS + _delimiter.size();
    const size_t taken = std::min(length, cap - before);
    _block.append(reinterpret_cast<const char*>(data), taken);
    if (_block.compare(0, 2, "--") == 0) {
        _state = State::Epilogue;
        return taken;
    }
    // The headers end with an empty line; its CR LF must come before the next delimiter.
    size_t headersEnd = std::string::npos;
    if (_block.size() >= 4 && _block.compare(2, 2, "\r\n") == 0) {
        headersEnd = 2;
    } else if (_block.size() > 2) {
        const size_t blank = _block.find("\r\n\r\n", 2);
        if (blank != std::string::npos)
            headersEnd = blank + 2;
    }
    const size_t delimiter = _block.find(_delimiter);
    if (delimiter != std::string::npos && (headersEnd == std::string::npos || delimiter < headersEnd + 2)) {
        Fail(HEADERS_UNENDED);
        return taken;
    }
    if (headersEnd == std::string::npos || headersEnd + 2 > MAX_PART_HEADERS) {
        if (_block.size() >= cap || headersEnd != std::string::npos)
            Fail(HEADERS_UNENDED);
        return taken;
    }
    // The line end of the empty line may yet turn out to open a delimiter.
    if (_block.size() < headersEnd + _delimiter.size())
        return taken;

    const ByteRange claimed = ClaimedRange(_block, 2, headersEnd);
    if (claimed.first == claimed.second) {
        Fail(RANGE_MISSING);
        return taken;
    }
    sink.PartBegins(claimed);
    _state = State::Data;
    const size_t dataStart = headersEnd + 2;
    if (before > dataStart) {
        // Too few to hold a delimiter, but they may begin one.
        const std::string early = _block.substr(dataStart, before - dataStart);
        bool found = false;
        Scan(reinterpret_cast<const uint8_t*>(early.data()), early.size(), &sink, found);
    }
    _block.clear();
    return dataStart > before ? dataStart - before : 0;
}

void MultipartReader::Emit(const uint8_t* data, size_t length, MultipartSink* sink) {
    if (sink && length > 0)
        sink->PartBytes(data, length);
}

bool MultipartReader::Fail(const char* why) {
    _state = State::Failed;
    _problem = why;
    _tail.clear();
    _block.clear();
    return false;
}

}  // namespace Ferry
