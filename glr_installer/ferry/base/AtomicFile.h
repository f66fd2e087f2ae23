#pragma once

#include <string>

#include "ferry/base/UniqueFd.h"

namespace Ferry {

// A file that readers see whole or not at all: written under a temporary name in the same
// directory, then renamed over its final name durably (see RenameFile). Until Commit() the
// final name keeps what it had; the temporary goes when the holder does, committed or not. A
// run that died leaves at most the temporary, which the next one replaces.
//
// Failures of creating, writing and closing come back as errno values, so that each caller
// names them as its readers know them; the rename fails through the logger.
class AtomicFile {
public:
    static constexpr const char* TEMPORARY_SUFFIX = ".__temp__";

    // For `path`; the temporary is `path` + TEMPORARY_SUFFIX unless `temporaryPath` is given.
    // Nothing is touched yet.
    explicit AtomicFile(std::string path, std::string temporaryPath = "");
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::string& path() const { return _path; }
    const std::string& temporaryPath() const { return _temporary; }

    // Creates the temporary for writing through fd(): whatever stands at its name (a leftover,
    // a link, a FIFO) is removed, never followed or opened, and the file is created
    // exclusively. Returns 0 or the errno (EISDIR for a directory at the name).
    int Create(unsigned mode = 0644);
    // For a writer that creates the temporary by name itself (a zip writer, minizip): removes
    // whatever stands at the name, never following it, and fails through the logger when it
    // cannot. The writer must not follow a link there either.
    void ClearTemporaryName();
    int fd() const { return _fd.get(); }
    // Writes all of `data` to the temporary created by Create(); returns 0 or the errno
    // (ENOSPC when the system writes nothing).
    int Write(const void* data, size_t size);
    // Closes the temporary created by Create() and returns 0 or close's errno, where a full
    // disk or a lost write may show only now. Commit() calls it when the caller has not.
    int Close();
    // Gives the complete temporary its final name: its data reaches the disk before the rename,
    // the rename before this returns. A close that fails here fails with "Failed to write file".
    void Commit();
    // Removes the temporary now unless committed.
    void Discard();

private:
    std::string _path;
    std::string _temporary;
    UniqueFd _fd;
    bool _created = false;  // a temporary of ours may stand at the name
    bool _committed = false;
};

// Replaces `path` by `size` bytes at `data` through an AtomicFile; fails naming `path`:
// "Failed to open file" (creating), "Failed to write file" (writing or closing).
void WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = 0644);

}  // namespace Ferry
