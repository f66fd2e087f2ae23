#pragma once

#include <string>

// The usage part of a refusal ("ferry CMD: MESSAGE\n\nUsage: ..."), from "Usage:" on.
inline std::string UsageOf(const std::string& refusal) {
    const size_t at = refusal.find("Usage:");
    return at == std::string::npos ? "" : refusal.substr(at);
}
