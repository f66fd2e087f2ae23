// The game's icon file as the desktop entry reads it: any bytes, every entry converted.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "platform/IconPng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    (void)OsUtils::ReadIcoImages(std::vector<uint8_t>(data, data + size));
    return 0;
}
