#pragma once

#include <string>
#include <vector>

#include "ferry/http/ServerRegistry.h"

namespace OsUtils {

// Where distributions keep the bundle of trusted CA certificates. A static release carries
// libcurl built with Debian's path only, so elsewhere HTTPS would fail without this list.
std::vector<std::string> SystemCaBundleCandidates();

// The first candidate that is a readable regular file (links followed); "" when none is.
std::string FindCaBundle(const std::vector<std::string>& candidates);

// Makes every download through `servers` verify them against the bundle of this machine: the one
// named by SSL_CERT_FILE or CURL_CA_BUNDLE when set, else the first of SystemCaBundleCandidates.
// Without any, libcurl's own default stays. Logs which bundle is used.
void UseSystemCaBundle(Ferry::ServerRegistry& servers);

}  // namespace OsUtils
