/*
 * Keeps the configuration as a list of lines, each tagged with its section, key and value, and
 * edits that list rather than the text. Parsing fills the list, lookups scan it, and the setters
 * overwrite, erase or insert single lines in it. The full text is a separate joined copy, so a
 * public setter ends by rebuilding it, while the private key helpers leave it stale. An untouched
 * line keeps its exact characters, because the tags serve only to find it.
 */
#include "ConfigEdit.h"

#include <algorithm>
#include <utility>

#include "ferry/base/ParseNumber.h"
#include "ferry/base/StdString.h"

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends gives the same headers, keys and
// values.
std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

// The underscore keeps longer names apart: for the base "depends", both "depends" and "depends_2"
// match, but "dependson" does not.
bool IsMultiKey(const std::string& key, const std::string& base) {
    return key == base || stdext::starts_with(key, base + "_");
}

}  // namespace

ConfigText::ConfigText(std::string text) {
    // Parse needs a newline after the last line too. Without it, find would return npos, start
    // would wrap round to 0 and the loop would begin again without end.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    Parse(text);
    Rebuild();
}

void ConfigText::Parse(const std::string& text) {
    _lines.clear();
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        Line line;
        line.text = text.substr(start, end - start);
        start = end + 1;
        const std::string trimmed = Trimmed(line.text);
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            // Carries over to the lines that follow until the next header; the header itself is
            // tagged with it as well.
            section = trimmed.substr(1, trimmed.size() - 2);
            line.header = true;
        } else if (!trimmed.empty() && trimmed[0] != '#') {
            const size_t equals = trimmed.find('=');
            // A line without '=' becomes a key as a whole, with an empty value.
            line.key = trimmed.substr(0, equals);
            line.value = equals == std::string::npos ? "" : trimmed.substr(equals + 1);
        }
        line.section = section;
        _lines.push_back(line);
    }
}

void ConfigText::Rebuild() {
    _text.clear();
    for (const Line& line : _lines) _text += line.text + "\n";
}

// When a name occurs twice, the range is that of its first occurrence.
std::pair<size_t, size_t> ConfigText::SectionRange(const std::string& name) const {
    for (size_t i = 0; i < _lines.size(); i++) {
        if (!_lines[i].header || _lines[i].section != name)
            continue;
        size_t end = i + 1;
        while (end < _lines.size() && !_lines[end].header) end++;
        return {i, end};
    }
    return {std::string::npos, std::string::npos};
}

bool ConfigText::HasSection(const std::string& name) const {
    return SectionRange(name).first != std::string::npos;
}

bool ConfigText::HasMirrors() const {
    return std::any_of(_lines.begin(), _lines.end(),
                       [](const Line& line) { return line.header && stdext::starts_with(line.section, "Mirror "); });
}

std::optional<uint64_t> ConfigText::ReleaseNumber() const {
    // A number line that does not parse is passed over, and a later one may still count.
    for (const Line& line : _lines) {
        uint64_t number = 0;
        if (line.section == "Release" && line.key == "number" &&
            Ferry::ParseDecimal(line.value, number) == Ferry::NumberFault::None)
            return number;
    }
    return std::nullopt;
}

void ConfigText::SetReleaseNumber(uint64_t number) {
    const std::string text = "number=" + std::to_string(number);
    // The first number line is overwritten even when its old value does not parse, so that
    // ReleaseNumber meets the new one first.
    for (Line& line : _lines) {
        if (line.section == "Release" && line.key == "number") {
            line.text = text;
            line.value = std::to_string(number);
            Rebuild();
            return;
        }
    }
    if (HasSection("Release")) {
        InsertKeys("Release", {{"number", std::to_string(number)}});
    } else {
        // Before the first section, after the comments that head the file.
        size_t at = 0;
        while (at < _lines.size() && !_lines[at].header) at++;
        std::string block = "[Release]\n" + text + "\n\n";
        std::string before, after;
        for (size_t i = 0; i < _lines.size(); i++) (i < at ? before : after) += _lines[i].text + "\n";
        if (!before.empty() && Trimmed(_lines[at - 1].text) != "")
            before += "\n";
        // The block was put together as plain text; parsing everything again gives its lines their
        // section and key.
        Parse(before + block + after);
    }
    Rebuild();
}

// Goes by the section tag, so it also reaches a second section of the same name. Headers, comments
// and blank lines stay. SetKeys relies on lines with an empty key being skipped.
void ConfigText::RemoveKeys(const std::string& section, bool (*matches)(const std::string& key, const void* arg),
                            const void* arg) {
    _lines.erase(std::remove_if(_lines.begin(), _lines.end(),
                                [&](const Line& line) {
                                    return !line.header && line.section == section && !line.key.empty() &&
                                           matches(line.key, arg);
                                }),
                 _lines.end());
}

// The section must exist, since first + 1 would wrap to 0 for an absent one; callers check for it
// or add it beforehand. With the header at 4, keys at 5 and 6 and a blank line at 7, the new keys
// go in at 7. A section without keys gets them right below its header.
void ConfigText::InsertKeys(const std::string& section, const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto [first, end] = SectionRange(section);
    // After the section's last key, before the blank lines and comments that lead to the next one.
    size_t at = first + 1;
    for (size_t i = first + 1; i < end; i++)
        if (!_lines[i].key.empty())
            at = i + 1;
    std::vector<Line> inserted;
    for (const auto& [key, value] : pairs) inserted.push_back({key + "=" + value, section, false, key, value});
    _lines.insert(_lines.begin() + long(at), inserted.begin(), inserted.end());
}

// Empty pairs only remove the matching keys. The caller has to rebuild the text afterwards.
void ConfigText::SetKeys(const std::string& section, bool (*matches)(const std::string& key, const void* arg),
                         const void* arg, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // In place of the first line that matches, so that the section keeps its order.
    auto [first, end] = SectionRange(section);
    size_t at = std::string::npos;
    for (size_t i = first + 1; i < end && at == std::string::npos; i++)
        if (!_lines[i].key.empty() && matches(_lines[i].key, arg))
            at = i;
    if (at == std::string::npos) {
        InsertKeys(section, pairs);
        return;
    }
    _lines[at].key.clear();  // kept as the place mark while the others go
    // The mark was the first match, so the lines removed here all lie behind it and its index
    // stays right.
    RemoveKeys(section, matches, arg);
    std::vector<Line> inserted;
    for (const auto& [key, value] : pairs) inserted.push_back({key + "=" + value, section, false, key, value});
    _lines.erase(_lines.begin() + long(at));
    _lines.insert(_lines.begin() + long(at), inserted.begin(), inserted.end());
}

bool ConfigText::SetVersion(const VersionUpdate& update) {
    const std::string section = "Version " + update.name;
    const bool added = !HasSection(section);
    if (added) {
        if (!_lines.empty() && Trimmed(_lines.back().text) != "")
            _lines.push_back({"", _lines.back().section, false, "", ""});
        // Has to be in the list before the SetKeys calls below, which look the section up by its
        // header.
        _lines.push_back({"[" + section + "]", section, true, "", ""});
    }
    auto isKey = [](const std::string& key, const void* arg) { return key == *static_cast<const std::string*>(arg); };
    if (update.folder) {
        const std::string key = "folder";
        SetKeys(section, isKey, &key, {{key, *update.folder}});
    }
    if (update.makeDefault) {
        // An erase moves the next line to i, so i advances only when the line stays.
        for (size_t i = 0; i < _lines.size();) {
            const Line& line = _lines[i];
            if (!line.header && line.key == "default" && line.section != section &&
                stdext::starts_with(line.section, "Version "))
                _lines.erase(_lines.begin() + long(i));
            else
                i++;
        }
        const std::string key = "default";
        SetKeys(section, isKey, &key, {{key, ""}});
    }
    for (const auto& [key, url] : update.manifestUrls) SetKeys(section, isKey, &key, {{key, url}});
    if (update.depends) {
        std::vector<std::pair<std::string, std::string>> pairs;
        // The first entry has no suffix and the second gets 2: three entries become depends,
        // depends_2 and depends_3. SetKeys drops the old ones first, so going from three entries
        // to one leaves no depends_3 behind.
        for (size_t i = 0; i < update.depends->size(); i++)
            pairs.push_back({i == 0 ? "depends" : "depends_" + std::to_string(i + 1), (*update.depends)[i]});
        SetKeys(
            section, [](const std::string& key, const void*) { return IsMultiKey(key, "depends"); }, nullptr, pairs);
    }
    Rebuild();
    return added;
}

void ConfigText::SetTransferCopyUrls(const std::string& version, const std::vector<std::string>& urls) {
    const std::string key = "transferCopyUrl";
    // The space ends the version, so that "1.2" does not match the lines of "1.20".
    const std::string prefix = version + " ";
    size_t at = std::string::npos;  // where the version's lines were, else after the preamble's last key
    // Stops at the first header, so the same key inside a section is left alone.
    for (size_t i = 0; i < _lines.size() && !_lines[i].header;) {
        const Line& line = _lines[i];
        if (line.key == key && stdext::starts_with(line.value, prefix)) {
            if (at == std::string::npos)
                at = i;
            _lines.erase(_lines.begin() + long(i));
            continue;
        }
        i++;
    }
    if (at == std::string::npos) {
        // After the lines that head the file, before the blank lines that lead to the first section.
        at = 0;
        // Comments count as well as keys. When nothing but blank lines precedes the first section,
        // the new lines go to the very top.
        for (size_t i = 0; i < _lines.size() && !_lines[i].header; i++)
            if (Trimmed(_lines[i].text) != "")
                at = i + 1;
    }
    std::vector<Line> inserted;
    for (const std::string& url : urls) inserted.push_back({key + "=" + prefix + url, "", false, key, prefix + url});
    _lines.insert(_lines.begin() + long(at), inserted.begin(), inserted.end());
    Rebuild();
}
