#include "ferry/http/Multipart.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "ferry/base/Logging.h"
#include "ferry/base/ParseNumber.h"
#include "ferry/http/DownloaderInternal.h"
#include "ferry/http/MultipartReader.h"

namespace Ferry {

namespace {

// A header value without the blanks and the line end around it.
std::string_view Unpadded(const char* text) {
    const std::string_view value(text);
    const size_t begin = value.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    return value.substr(begin, value.find_last_not_of(" \t\r\n") + 1 - begin);
}

}  // namespace

bool ParseContentRangeValue(const char* text, std::pair<uint32_t, uint32_t>& range, uint32_t& total) {
    const std::string_view value = Unpadded(text);
    const size_t hyphen = value.find('-'), slash = value.find('/');
    if (hyphen == std::string_view::npos || slash == std::string_view::npos || slash < hyphen)
        return false;
    // Plain digits each: a sign, or a number past 32 bits cut to fit, would name other bytes than
    // the server sent. A reversed range cannot describe a part either.
    uint32_t first = 0, last = 0, size = 0;
    if (ParseDecimal(value.substr(0, hyphen), first) != NumberFault::None ||
        ParseDecimal(value.substr(hyphen + 1, slash - hyphen - 1), last) != NumberFault::None ||
        ParseDecimal(value.substr(slash + 1), size) != NumberFault::None || first > last || last >= OPEN_RANGE_END)
        return false;
    range = {first, last + 1};
    total = size;
    return true;
}

bool ParseUnsatisfiedRangeValue(const char* text, uint32_t& total) {
    const std::string_view value = Unpadded(text);
    return value.substr(0, 2) == "*/" && ParseDecimal(value.substr(2), total) == NumberFault::None;
}

namespace {

bool IsTokenChar(char c) {
    // The lower bound also keeps out the zero byte, which strchr would otherwise find as the
    // list's terminator.
    return c > 32 && c < 127 && !strchr("()<>@,;:\\\"/[]?={}", c);
}

void SkipSpace(const std::string& text, size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast.
    for (char& c : text) c = char(tolower((unsigned char)c));
    return text;
}

bool ReadToken(const std::string& text, size_t& pos, std::string& token) {
    size_t begin = pos;
    while (pos < text.size() && IsTokenChar(text[pos])) pos++;
    token = text.substr(begin, pos - begin);
    return !token.empty();
}

// Expects `pos` on the opening quote and leaves it past the closing one.
bool ReadQuoted(const std::string& text, size_t& pos, std::string& value) {
    value.clear();
    for (pos++; pos < text.size(); pos++) {
        if (text[pos] == '"') {
            pos++;
            return true;
        }
        // Skipping the backslash makes the next character literal, so an escaped quote does not
        // end the value.
        if (text[pos] == '\\' && pos + 1 < text.size())
            pos++;
        value += text[pos];
    }
    return false;  // no closing quote
}

}  // namespace

// Works on `parsed` and assigns `media` last, so a refused value leaves it untouched. Parameter
// values keep their letter case, and a repeated name keeps its last value.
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
        // A quoted value may be empty, a bare one may not: a="" is accepted, a= is refused.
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

// Keeps the parts that the body closes, whole.
class PartCollector : public MultipartSink {
public:
    explicit PartCollector(std::vector<Part>& parts) : _parts(parts) {}
    void PartBegins(ByteRange claimed) override {
        _open = Part();
        _open.range = claimed;
    }
    void PartBytes(const uint8_t* data, size_t length) override {
        _open.data.insert(_open.data.end(), data, data + length);
    }
    void PartEnds() override { _parts.push_back(std::move(_open)); }

private:
    std::vector<Part>& _parts;
    Part _open;
};

}  // namespace

void BreakMultipartResponse(const std::string& boundary, const std::vector<uint8_t>& body, std::vector<Part>& parts) {
    const std::string problem = SplitMultipart(boundary, body, parts);
    if (!problem.empty())
        g_logger->errorf("%s", problem.c_str());
}

std::string SplitMultipart(const std::string& boundary, const std::vector<uint8_t>& body, std::vector<Part>& parts) {
    FERRY_ASSERT(boundary.size() > 4);
    MultipartReader reader(boundary);
    PartCollector collector(parts);
    reader.Feed(body.data(), body.size(), collector);
    return reader.Problem();
}

}  // namespace Ferry
