#pragma once

// The official update server's root URL. Trust in manifest URLs and the installer's own fixed
// URLs (configuration, self-update) are built on it.

#include <string>

// "http://" + host + "/": without the trailing slash, "http://host.evil/" would pass the byte-wise
// prefix check for "http://host".
constexpr bool IsServerRootWellFormed(const char* url) {
    const char scheme[] = "http://";
    size_t i = 0;
    for (; scheme[i]; i++)
        if (url[i] != scheme[i])
            return false;
    size_t length = i;
    while (url[length]) length++;
    return length > i && url[length - 1] == '/';
}

// The root the executable was built with (the SERVER_ROOT_URL build setting).
extern const char* const BUILT_IN_SERVER_ROOT_URL;

// BUILT_IN_SERVER_ROOT_URL unless SetServerRootUrl replaced it.
const std::string& ServerRootUrl();
// For in-process tests that serve the official server on loopback. Deliberately reachable from
// code only: no command line or environment can move the trusted root. Throws
// std::invalid_argument for a URL that is not well formed.
void SetServerRootUrl(const std::string& url);
