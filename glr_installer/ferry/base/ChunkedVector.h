#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace Ferry {

// A sequence that grows by chunks of CHUNK elements: an append never moves what is stored (only
// the last chunk of a copy, once), so a big manifest never needs its old and a doubled copy at
// once, and at most one chunk stands unused.
template <class T, size_t CHUNK = 1024>
class ChunkedVector {
public:
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    T& operator[](size_t index) { return _chunks[index / CHUNK][index % CHUNK]; }
    const T& operator[](size_t index) const { return _chunks[index / CHUNK][index % CHUNK]; }

    void push_back(T value) {
        if (_size / CHUNK == _chunks.size())
            _chunks.emplace_back();
        std::vector<T>& chunk = _chunks[_size / CHUNK];
        if (chunk.capacity() < CHUNK)
            chunk.reserve(CHUNK);  // a copied chunk holds only what it had
        chunk.push_back(std::move(value));
        _size++;
    }
    void clear() {
        _chunks.clear();
        _size = 0;
    }

    // Position of an element by its address; -1 for an address that is not one of them.
    ptrdiff_t IndexOf(const T* element) const {
        std::less<const T*> before;
        for (size_t c = 0; c < _chunks.size(); c++) {
            const T* begin = _chunks[c].data();
            if (!before(element, begin) && before(element, begin + _chunks[c].size()))
                return ptrdiff_t(c * CHUNK) + (element - begin);
        }
        return -1;
    }

private:
    std::vector<std::vector<T>> _chunks;
    size_t _size = 0;
};

}  // namespace Ferry
