#pragma once

// A thin wrapper over std::filesystem: every error the library reports is thrown as
// stdext::filesystem_error, and times are plain seconds since the epoch.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace stdext {

class filesystem_error : public std::system_error {
public:
    filesystem_error(const std::string& message, std::error_code code) : std::system_error(code, message) {}
};

class path {
public:
    path() = default;
    path(const char* text) : _text(text) {}
    path(std::string text) : _text(std::move(text)) {}

    const std::string& string() const { return _text; }
    path parent_path() const;
    path filename() const;
    bool is_absolute() const { return !_text.empty() && _text[0] == '/'; }

    path operator/(const path& other) const;
    bool operator==(const path& other) const { return _text == other._text; }
    bool operator!=(const path& other) const { return _text != other._text; }

private:
    std::string _text;
};

struct space_info {
    uint64_t capacity;
    uint64_t free;
    uint64_t available;
};

bool is_directory(const path& p);
bool is_regular_file(const path& p);
bool exists(const path& p);
bool create_directories(const path& p);
bool remove(const path& p);
// Removes `p` and, for a directory, everything below it; links are removed, never followed.
// Returns how many names were removed.
uint64_t remove_all(const path& p);
uint64_t file_size(const path& p);
int64_t last_write_time(const path& p);
void copy_file(const path& from, const path& to);  // replaces an existing target
void rename(const path& from, const path& to);
path current_path();
void current_path(const path& p);
path canonical(const path& p);
bool equivalent(const path& a, const path& b);
space_info space(const path& p);
// The complete recursive listing, gathered before the caller looks at any entry.
std::vector<path> recursive_directory_enumerate(const path& root);

}  // namespace stdext
