#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace Ferry {

// An immutable value that copies of the handle share: a manifest of 60,000 entries in one
// archive holds the archive's path once instead of in every record. A handle is one pointer;
// copies are cheap and safe across threads. The value never changes, a new value is a new
// handle. An empty handle holds the default value without allocating.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(T value) : _node(new Node{std::move(value)}) {}
    template <class U = T, class = std::enable_if_t<std::is_same_v<U, std::string>>>
    Shared(const char* text) : Shared(T(text)) {}
    Shared(const Shared& other) : _node(other._node) {
        if (_node)
            _node->references.fetch_add(1, std::memory_order_relaxed);
    }
    Shared(Shared&& other) noexcept : _node(std::exchange(other._node, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        std::swap(_node, other._node);
        return *this;
    }
    ~Shared() {
        if (_node && _node->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete _node;
    }

    const T& get() const { return _node ? _node->value : Default(); }
    const T* operator->() const { return &get(); }
    const T& operator*() const { return get(); }
    operator const T&() const { return get(); }
    // The same object, not merely an equal value.
    bool IsSameObject(const Shared& other) const { return _node == other._node; }

private:
    struct Node {
        const T value;
        std::atomic<uint32_t> references{1};
    };
    static const T& Default() {
        static const T value{};
        return value;
    }

    Node* _node = nullptr;
};

template <class T>
bool operator==(const Shared<T>& a, const Shared<T>& b) {
    return a.IsSameObject(b) || a.get() == b.get();
}
template <class T>
bool operator!=(const Shared<T>& a, const Shared<T>& b) {
    return !(a == b);
}
template <class T>
bool operator<(const Shared<T>& a, const Shared<T>& b) {
    return !a.IsSameObject(b) && a.get() < b.get();
}

inline bool operator==(const Shared<std::string>& a, const std::string& b) {
    return a.get() == b;
}
inline bool operator==(const std::string& a, const Shared<std::string>& b) {
    return a == b.get();
}
inline bool operator==(const Shared<std::string>& a, const char* b) {
    return a.get() == b;
}
inline bool operator!=(const Shared<std::string>& a, const std::string& b) {
    return !(a == b);
}
inline bool operator!=(const Shared<std::string>& a, const char* b) {
    return !(a == b);
}

inline std::ostream& operator<<(std::ostream& out, const Shared<std::string>& value) {
    return out << value.get();
}

}  // namespace Ferry
