#pragma once

// The official update server's root URL. Trust in manifest URLs and the installer's own fixed
// URLs (configuration, self-update) are built on it.

#include <string>

// "http://" or "https://", a host, a trailing "/": without the slash, "http://host.evil/" would
// pass the byte-wise prefix check for "http://host". The scheme is part of that prefix, so an
// https root never trusts the same host over http.
constexpr bool IsServerRootWellFormed(const char* url) {
    const char scheme[] = "http";
    size_t i = 0;
    for (; scheme[i]; i++)
        if (url[i] != scheme[i])
            return false;
    if (url[i] == 's')
        i++;
    for (const char* rest = "://"; *rest; rest++, i++)
        if (url[i] != *rest)
            return false;
    if (url[i] == '\0' || url[i] == '/')
        return false;  // no host
    size_t length = i;
    while (url[length]) length++;
    return url[length - 1] == '/';
}

// The root the executable was built with (the SERVER_ROOT_URL build setting).
extern const char* const BUILT_IN_SERVER_ROOT_URL;

// BUILT_IN_SERVER_ROOT_URL unless SetServerRootUrl replaced it.
const std::string& ServerRootUrl();
// For in-process tests that serve the official server on loopback. Deliberately reachable from
// code only: no command line or environment can move the trusted root. Throws
// std::invalid_argument for a URL that is not well formed.
void SetServerRootUrl(const std::string& url);
