/*
 * Picks the file of CA certificates that downloads are verified against. UseSystemCaBundle tries
 * the environment variables first and the distributions' usual paths second, puts both through the
 * same test in FindCaBundle, and hands the first hit to the server registry.
 */
#include "platform/CaBundle.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "ferry/base/Logging.h"

namespace OsUtils {

std::vector<std::string> SystemCaBundleCandidates() {
    return {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL without the link above
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/ssl/cert.pem",                                  // Alpine, Void, Slackware
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
    };
}

// stat follows links and S_ISREG rules out folders, which access alone would accept as readable.
// The order of the candidates decides between several hits.
std::string FindCaBundle(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        struct stat info {};
        if (!path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), R_OK) == 0)
            return path;
    }
    return "";
}

void UseSystemCaBundle(Ferry::ServerRegistry& servers) {
    // SSL_CERT_FILE wins when both are usable. A variable naming an unusable file is logged and
    // passed over, so a stale setting does not block the search.
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char* value = getenv(variable);
        if (!value || !*value)
            continue;
        if (!FindCaBundle({value}).empty()) {
            servers.SetCaFile(value);
            Ferry::g_logger->infof("CA certificates: %s (from %s)", value, variable);
            return;
        }
        Ferry::g_logger->warningf("%s names %s, which is not a readable file: using the system's CA certificates",
                                  variable, value);
    }
    std::string bundle = FindCaBundle(SystemCaBundleCandidates());
    if (bundle.empty()) {
        Ferry::g_logger->warningf(
            "No bundle of CA certificates found in the usual places: HTTPS servers may be refused");
        return;
    }
    servers.SetCaFile(bundle);
    Ferry::g_logger->infof("CA certificates: %s", bundle.c_str());
}

}  // namespace OsUtils
