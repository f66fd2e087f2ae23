#pragma once

namespace Ferry {

// Sets OpenSSL up once, before anything else in the process uses it (libcurl included), without
// the clean-up it would otherwise run at exit: a run that ends by exit() on an error while worker
// threads still hash would have the library torn down under them and crash, instead of ending
// with the error's exit code. Every user of OpenSSL calls it before its first use.
void InitCryptoLibrary();

}  // namespace Ferry
