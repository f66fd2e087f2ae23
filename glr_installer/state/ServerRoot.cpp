/*
 * Holds the process's one server root, which starts as the built-in URL; a replacement that fails
 * the check throws and leaves the current root untouched.
 */
#include "state/ServerRoot.h"

#include <stdexcept>

namespace {

std::string& CurrentRoot() {
    static std::string root = BUILT_IN_SERVER_ROOT_URL;
    return root;
}

}  // namespace

const std::string& ServerRootUrl() {
    return CurrentRoot();
}

void SetServerRootUrl(const std::string& url) {
    if (!IsServerRootWellFormed(url.c_str()))
        throw std::invalid_argument("server root URL must be \"http://\" or \"https://\" + host + \"/\": " + url);
    CurrentRoot() = url;
}
