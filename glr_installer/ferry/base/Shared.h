#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace Ferry {

// An immutable value that copies of the handle share: a manifest of 60,000 entries in one
// archive holds the archive's path once instead of in every record. Copies are cheap and safe
// across threads; the value never changes, a new value is a new handle. An empty handle holds
// the default value without allocating.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(T value) : _value(std::make_shared<const T>(std::move(value))) {}
    template <class U = T, class = std::enable_if_t<std::is_same_v<U, std::string>>>
    Shared(const char* text) : Shared(T(text)) {}

    const T& get() const { return _value ? *_value : Default(); }
    const T* operator->() const { return &get(); }
    const T& operator*() const { return get(); }
    operator const T&() const { return get(); }
    // The same object, not merely an equal value.
    bool IsSameObject(const Shared& other) const { return _value == other._value; }

private:
    static const T& Default() {
        static const T value{};
        return value;
    }

    std::shared_ptr<const T> _value;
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
