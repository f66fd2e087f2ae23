#include "ferry/base/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"

namespace Ferry {

namespace {

constexpr size_t READ_CHUNK_SIZE = 65536;
const char* const TRIMMED_CHARACTERS = " \n\r\t\f\v";

// Writes and closes `file`, the stream of `path`.
void WriteText(FILE* file, const char* path, const std::string& text) {
    size_t written = text.empty() ? 0 : fwrite(text.data(), 1, text.size(), file);
    int writeError = written != text.size() ? errno : 0;
    // A full disk shows up here or only when the buffer is flushed by fclose.
    bool closed = fclose(file) == 0;
    int error = writeError ? writeError : errno;
    if (written != text.size() || !closed)
        g_logger->errorf(lcFailure, "Failed to write file \"%s\" (%s)", path, SystemErrorText(error).c_str());
}

// A regular file is replaced through a temporary one, so that a crash or a power cut leaves the
// old text or the new one, never a truncated file; the rename replaces a link at the name rather
// than writing through it. Devices (/dev/null, /dev/stdout) are written as they are; any other
// special file is refused, never waited on.
void WritePlain(const char* path, const std::string& text) {
    if (strncmp(path, "/dev/", 5) == 0) {
        FILE* file = fopen(path, "wb");
        if (!file)
            g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path, SystemErrorText(errno).c_str());
        WriteText(file, path, text);
        return;
    }
    struct stat info;
    if (lstat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
        g_logger->errorf(lcCantOpenFile, "Failed to open file \"%s\" (%s)", path, OpenFailureText(EMEDIUMTYPE).c_str());
    // Ours to replace, whatever a run that died or the player left there; nothing is followed.
    WriteFileAtomically(path, text.data(), text.size());
}

std::string ReadPlain(const char* path) {
    StdioFileHolder file(path, "rb");
    std::string text;
    char chunk[READ_CHUNK_SIZE];
    while (size_t numRead = fread(chunk, 1, sizeof(chunk), file)) {
        text.append(chunk, numRead);
        if (text.size() > MAX_INI_TEXT_SIZE)
            g_logger->errorf(lcFailure, "File \"%s\" holds more than %llu bytes, the most an INI file may hold", path,
                             (unsigned long long)MAX_INI_TEXT_SIZE);
    }
    // Without this a directory or an I/O error would read as an empty file.
    if (ferror(file))
        g_logger->errorf(lcFailure, "Failed to read file \"%s\" (%s)", path, SystemErrorText(errno).c_str());
    return text;
}

bool IsTrimmed(char c) {
    return c != 0 && strchr(TRIMMED_CHARACTERS, c) != nullptr;
}

}  // namespace

void AppendIniSectionText(std::string& text, const std::string& name, const IniSect& pairs) {
    text += '[';
    text += name;
    text += "]\n";
    for (const auto& [key, value] : pairs) AppendIniPair(text, key, value);
    text += '\n';
}

void AppendIniPair(std::string& text, std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
}

std::string FormatIniText(const IniData& data) {
    std::string text;
    for (const auto& [name, section] : data) AppendIniSectionText(text, name, section);
    return text;
}

IniData ParseIniText(const char* text, size_t length) {
    IniData result;
    ForEachIniSection(text, length, [&](std::string& name, IniSect& pairs) {
        result.emplace_back(std::move(name), std::move(pairs));
    });
    return result;
}

void ForEachIniSection(const char* text, size_t length, const std::function<void(std::string&, IniSect&)>& onSection) {
    // The name and the pairs are refilled in place from one section to the next: the sections of
    // a manifest all have the same keys, so their strings keep their buffers and tens of thousands
    // of sections are parsed with next to no allocation.
    std::string sectionName;
    IniSect pairs;
    size_t used = 0;  // pairs of the current section; any beyond are buffers kept for reuse
    auto closeSection = [&]() {
        if (!sectionName.empty()) {
            pairs.resize(used);
            onSection(sectionName, pairs);
        }
        sectionName.clear();
        used = 0;
    };
    auto addPair = [&](const char* key, size_t keyLength, const char* value, size_t valueLength) {
        if (used < pairs.size()) {
            pairs[used].first.assign(key, keyLength);
            pairs[used].second.assign(value, valueLength);
        } else {
            pairs.emplace_back(std::string(key, keyLength), std::string(value, valueLength));
        }
        used++;
    };

    size_t lineStart = 0;
    while (lineStart < length) {
        const char* lineFeed = static_cast<const char*>(memchr(text + lineStart, '\n', length - lineStart));
        size_t lineEnd = lineFeed ? size_t(lineFeed - text) : length;
        size_t begin = lineStart, end = lineEnd;
        lineStart = lineEnd + 1;
        while (begin < end && IsTrimmed(text[begin])) begin++;
        while (end > begin && IsTrimmed(text[end - 1])) end--;
        if (begin == end || text[begin] == '#')
            continue;
        const char* line = text + begin;
        const size_t size = end - begin;
        if (size >= 2 && line[0] == '[' && line[size - 1] == ']') {
            closeSection();
            sectionName.assign(line + 1, size - 2);
            continue;
        }
        const char* equals = static_cast<const char*>(memchr(line, '=', size));
        if (!equals)
            g_logger->errorf(lcFailure, "Cannot parse ini line: %s", std::string(line, size).c_str());
        const size_t keyLength = size_t(equals - line);
        addPair(line, keyLength, equals + 1, size - keyLength - 1);
    }
    closeSection();
}

void WritePlainIniText(const char* path, const std::string& text) {
    if (!path || !*path)
        g_logger->errorf(lcFailure, "Path to write INI file is empty");
    WritePlain(path, text);
}

void ForEachIniSectionOfPlainFile(const char* path, const std::function<void(std::string&, IniSect&)>& onSection) {
    std::string text = ReadPlain(path);
    ForEachIniSection(text.data(), text.size(), onSection);
}

void WritePlainIniFile(const char* path, const IniData& data) {
    if (!path || !*path)
        g_logger->errorf(lcFailure, "Path to write INI file is empty");
    WritePlainIniText(path, FormatIniText(data));
}

IniData ReadPlainIniFile(const char* path) {
    std::string text = ReadPlain(path);
    return ParseIniText(text.data(), text.size());
}

}  // namespace Ferry
