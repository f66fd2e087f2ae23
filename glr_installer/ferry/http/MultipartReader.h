#pragma once

// Takes a multipart/byteranges body apart as it arrives, in pieces of any size: a delimiter or
// a part's headers may be split anywhere between two pieces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Ferry {

// Where the parts of a body go, in the order they arrive.
class MultipartSink {
public:
    virtual ~MultipartSink() = default;
    // A part's headers ended; `claimed` is the half-open range its Content-Range names.
    virtual void PartBegins(std::pair<uint32_t, uint32_t> claimed) = 0;
    // The part's next bytes, valid only during the call.
    virtual void PartBytes(const uint8_t* data, size_t length) = 0;
    // The delimiter after the part arrived: it has brought all its bytes. A part that the body
    // never closes gets no call.
    virtual void PartEnds() = 0;
};

class MultipartReader {
public:
    // `delimiter` is "\r\n--" and the boundary.
    explicit MultipartReader(std::string delimiter);

    // Passes the next bytes of the body on to `sink`. False once the body cannot be split;
    // Problem() then says why and every later call does nothing.
    bool Feed(const uint8_t* data, size_t length, MultipartSink& sink);
    const std::string& Problem() const { return _problem; }

private:
    enum class State { Start, Preamble, Headers, Data, Epilogue, Failed };

    // Bytes before the first delimiter, or a part's data: up to and including the next delimiter.
    // Returns how many of `data` were used; `found` tells whether a delimiter ended among them.
    size_t Scan(const uint8_t* data, size_t length, MultipartSink* sink, bool& found);
    // A part's headers (after the two bytes that follow its delimiter); returns the bytes used.
    size_t ReadHeaders(const uint8_t* data, size_t length, MultipartSink& sink);
    // Some bytes at the body's start that may be its first delimiter without a line end.
    size_t ReadStart(const uint8_t* data, size_t length);
    void Emit(const uint8_t* data, size_t length, MultipartSink* sink);
    bool Fail(const char* why);

    const std::string _delimiter;
    State _state = State::Start;
    // Held at the end of the last piece: the start of what may be a delimiter.
    std::string _tail;
    // What followed the last delimiter, until the part's headers end.
    std::string _block;
    std::string _problem;
};

}  // namespace Ferry
