#pragma once

#include <unistd.h>

namespace Ferry {

// Owns one file descriptor and closes it on destruction. The destructor ignores close's
// result: where a close must succeed (after writes that have to be durable), call Close() and
// check it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void Reset(int fd = -1) {
        if (_fd >= 0 && _fd != fd)
            ::close(_fd);
        _fd = fd;
    }
    // Closes now and returns close's result (0 when nothing is held); empty afterwards.
    int Close() {
        int fd = release();
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int _fd = -1;
};

}  // namespace Ferry
