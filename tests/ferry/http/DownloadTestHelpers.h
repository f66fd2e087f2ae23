#pragma once

// Shared by the downloader's tests: file contents, a record of deliveries, short time-outs.

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/http/Downloader.h"

namespace download_testing {

// Bytes without short repeats, so that a range taken from the wrong offset never matches.
inline std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// What the data callbacks received, in the order they ran.
struct DeliveryLog {
    struct Delivery {
        std::string key;
        std::string bytes;
    };
    std::vector<Delivery> deliveries;

    Ferry::Downloader::DataCallback Record(const std::string& key) {
        return [this, key](const void* data, uint32_t length) {
            deliveries.push_back({key, std::string(static_cast<const char*>(data), length)});
        };
    }
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const Delivery& d : deliveries) keys.push_back(d.key);
        return keys;
    }
    // The bytes delivered under `key`; "<not delivered>" when its callback never ran.
    std::string Of(const std::string& key) const {
        for (const Delivery& d : deliveries)
            if (d.key == key)
                return d.bytes;
        return "<not delivered>";
    }
};

// The shipped profiles with one-second time-outs, for servers that trickle their answers.
class QuickTimeoutDownloader : public Ferry::Downloader {
public:
    using Ferry::Downloader::Downloader;

protected:
    Ferry::SpeedProfile GetSpeedProfile(int row) const override {
        Ferry::SpeedProfile profile = Ferry::Downloader::GetSpeedProfile(row);
        profile.lowSpeedTime = 1;
        profile.connectTimeout = 2;
        return profile;
    }
};

}  // namespace download_testing
