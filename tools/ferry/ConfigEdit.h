#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The configuration's text, edited line by line so that the maintainer's comments, order and
// spacing outlive a publish: only the lines a change is about are rewritten.
class ConfigText {
public:
    explicit ConfigText(std::string text);
    const std::string& Text() const { return _text; }

    // The [Release] number; nullopt without the section or with a number that is not one.
    std::optional<uint64_t> ReleaseNumber() const;
    // Sets it, adding a [Release] section at the top where there is none.
    void SetReleaseNumber(uint64_t number);

    struct VersionUpdate {
        std::string name;
        std::optional<std::string> folder;                              // unchanged when not given
        std::vector<std::pair<std::string, std::string>> manifestUrls;  // key, URL: replace those keys
        std::optional<std::vector<std::string>> depends;                // replaces every depends* key when given
        bool makeDefault = false;                                       // and takes default= off every other version
    };
    // Adds the section at the end, or updates it where it is. True when it was added.
    bool SetVersion(const VersionUpdate& update);

    // Replaces the version's transfer-copy lines, "transferCopyUrl=VERSION URL" before the first
    // section, where installers that predate transfer copies skip them.
    void SetTransferCopyUrls(const std::string& version, const std::vector<std::string>& urls);

    bool HasSection(const std::string& name) const;
    bool HasMirrors() const;

private:
    struct Line {
        std::string text;
        std::string section;  // the section the line belongs to ("" before the first header)
        bool header = false;
        std::string key;  // empty for headers, comments and blank lines
        std::string value;
    };
    void Parse(const std::string& text);
    void Rebuild();
    // [first, end) of the section's lines, header first; {npos, npos} when absent.
    std::pair<size_t, size_t> SectionRange(const std::string& name) const;
    void RemoveKeys(const std::string& section, bool (*matches)(const std::string& key, const void* arg),
                    const void* arg);
    // Replaces the section's keys that match by `pairs`, or adds them after its last key.
    void SetKeys(const std::string& section, bool (*matches)(const std::string& key, const void* arg), const void* arg,
                 const std::vector<std::pair<std::string, std::string>>& pairs);
    void InsertKeys(const std::string& section, const std::vector<std::pair<std::string, std::string>>& pairs);

    std::vector<Line> _lines;
    std::string _text;
};
