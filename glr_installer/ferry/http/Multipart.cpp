#include "ferry/http/Multipart.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "ferry/base/Logging.h"
#include "ferry/http/Downloader.h"

namespace Ferry {

bool ParseContentRangeValue(const char* text, std::pair<uint32_t, uint32_t>& range, uint32_t& total) {
    size_t first = 0, last = 0, size = 0;
    if (sscanf(text, "%zu-%zu/%zu", &first, &last, &size) != 3)
        return false;
    // sscanf takes "-5" as a huge unsigned value; offsets past 32 bits or a reversed range
    // cannot describe a part of a file this system handles.
    if (first > last || last >= OPEN_RANGE_END || size > OPEN_RANGE_END)
        return false;
    range = {uint32_t(first), uint32_t(last + 1)};
    total = uint32_t(size);
    return true;
}

bool ParseUnsatisfiedRangeValue(const char* text, uint32_t& total) {
    size_t size = 0;
    char end = 0;
    if (sscanf(text, "*/%zu%c", &size, &end) < 1 || size > OPEN_RANGE_END || (end && !isspace((unsigned char)end)))
        return false;
    total = uint32_t(size);
    return true;
}

namespace {

bool IsTokenChar(char c) {
    return c > 32 && c < 127 && !strchr("()<>@,;:\\\"/[]?={}", c);
}

void SkipSpace(const std::string& text, size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
}

std::string Lower(std::string text) {
    for (char& c : text) c = char(tolower((unsigned char)c));
    return text;
}

bool ReadToken(const std::string& text, size_t& pos, std::string& token) {
    size_t begin = pos;
    while (pos < text.size() && IsTokenChar(text[pos])) pos++;
    token = text.substr(begin, pos - begin);
    return !token.empty();
}

bool ReadQuoted(const std::string& text, size_t& pos, std::string& value) {
    value.clear();
    for (pos++; pos < text.size(); pos++) {
        if (text[pos] == '"') {
            pos++;
            return true;
        }
        if (text[pos] == '\\' && pos + 1 < text.size())
            pos++;
        value += text[pos];
    }
    return false;  // no closing quote
}

}  // namespace

bool ParseMediaType(const std::string& value, MediaType& media) {
    size_t pos = 0;
    std::string type, subtype;
    SkipSpace(value, pos);
    if (!ReadToken(value, pos, type) || pos >= value.size() || value[pos] != '/')
        return false;
    pos++;
    if (!ReadToken(value, pos, subtype))
        return false;
    MediaType parsed;
    parsed.type = Lower(type + "/" + subtype);
    while (true) {
        SkipSpace(value, pos);
        if (pos >= value.size())
            break;
        if (value[pos] != ';')
            return false;
        pos++;
        SkipSpace(value, pos);
        if (pos >= value.size())
            break;  // a trailing ";" is tolerated
        std::string name, parameter;
        if (!ReadToken(value, pos, name))
            return false;
        SkipSpace(value, pos);
        if (pos >= value.size() || value[pos] != '=')
            return false;
        pos++;
        SkipSpace(value, pos);
        if (pos < value.size() && value[pos] == '"') {
            if (!ReadQuoted(value, pos, parameter))
                return false;
        } else if (!ReadToken(value, pos, parameter)) {
            return false;
        }
        parsed.parameters[Lower(name)] = parameter;
    }
    media = parsed;
    return true;
}

namespace {

// One delimiter line: the part before it ends at `dataEnd` (where the CR LF preceding the
// delimiter starts); the next part's headers follow `afterDelimiter` plus its line end.
struct Delimiter {
    size_t dataEnd;
    size_t afterDelimiter;
};

std::vector<Delimiter> FindDelimiters(const std::vector<uint8_t>& data, const std::string& boundary) {
    std::vector<Delimiter> found;
    // The body may open with its first delimiter, without the CR LF that every later one needs.
    const std::string dashes = boundary.substr(2);
    if (data.size() >= dashes.size() && memcmp(data.data(), dashes.data(), dashes.size()) == 0)
        found.push_back({0, dashes.size()});
    const auto searcher = std::boyer_moore_horspool_searcher(boundary.begin(), boundary.end());
    for (auto it = data.begin();;) {
        it = std::search(it, data.end(), searcher);
        if (it == data.end())
            break;
        size_t at = size_t(it - data.begin());
        found.push_back({at, at + boundary.size()});
        ++it;
    }
    return found;
}

}  // namespace

void Downloader::BreakMultipartResponse(const CurlResponse& whole, std::vector<CurlResponse>& parts) {
    const std::string problem = SplitMultipart(whole, parts);
    if (!problem.empty())
        g_logger->errorf("%s", problem.c_str());
}

std::string Downloader::SplitMultipart(const CurlResponse& whole, std::vector<CurlResponse>& parts) {
    const std::vector<uint8_t>& data = whole.data;
    FERRY_ASSERT(whole.boundary.size() > 2);
    const std::vector<Delimiter> delimiters = FindDelimiters(data, whole.boundary);

    for (size_t k = 0; k + 1 < delimiters.size(); k++) {
        const size_t partEnd = delimiters[k + 1].dataEnd;
        size_t pos = delimiters[k].afterDelimiter + 2;
        CurlResponse part;
        uint32_t ignoredTotal = 0;
        bool headersEnded = false;
        // Every header line must end before the next delimiter: the scan never leaves the part.
        while (pos + 2 <= partEnd) {
            const uint8_t* lineBegin = data.data() + pos;
            const uint8_t* limit = data.data() + partEnd;
            static const char CRLF[] = "\r\n";
            const uint8_t* lineEnd = std::search(lineBegin, limit, CRLF, CRLF + 2);
            if (lineEnd == limit)
                break;
            pos = size_t(lineEnd - data.data()) + 2;
            if (lineEnd == lineBegin) {
                headersEnded = true;
                break;
            }
            std::string line(lineBegin, lineEnd);
            if (const char* rest = CheckHttpPrefix(line, "Content-Range:")) {
                while (*rest == ' ' || *rest == '\t') rest++;
                if (strncasecmp(rest, "bytes ", 6) == 0)
                    ParseContentRangeValue(rest + 6, part.onerange, ignoredTotal);
            }
        }
        if (!headersEnded)
            return "Failed to find end of part headers";
        if (part.onerange.first == part.onerange.second)
            return "Failed to find range in part headers";
        part.data.assign(data.begin() + long(pos), data.begin() + long(partEnd));
        parts.push_back(std::move(part));
    }
    return "";
}

}  // namespace Ferry
