#include "ferry/base/CryptoLibrary.h"

#include <openssl/crypto.h>

namespace Ferry {

void InitCryptoLibrary() {
    // Only the first set-up of the process decides whether the clean-up is registered. A failure
    // here shows as the failure of the first real call.
    [[maybe_unused]] static const int initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace Ferry
