// Key and signature file texts of any bytes: reading either succeeds or throws the system's
// error; what it read writes back as the same bytes up to letter case and the final line feed;
// and a signature check with whatever was read just answers.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "ferry/base/Signature.h"

namespace {

bool SameUpToCaseAndLineFeed(std::string input, const std::string& written) {
    if (input.empty() || input.back() != '\n')
        input += '\n';
    for (char& c : input) c = char(tolower(static_cast<unsigned char>(c)));
    return input == written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::SilenceLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Ferry::Ed25519Key key{};
    try {
        key = Ferry::ParseKeyText(text, "key");
        if (!SameUpToCaseAndLineFeed(text, Ferry::KeyText(key)))
            abort();
    } catch (const Ferry::ErrorException&) {
    }
    try {
        Ferry::Ed25519Signature signature = Ferry::ParseSignatureText(text, "signature");
        if (!SameUpToCaseAndLineFeed(text, Ferry::SignatureText(signature)))
            abort();
        Ferry::Verify(key, data, size, signature);
    } catch (const Ferry::ErrorException&) {
    }
    return 0;
}
