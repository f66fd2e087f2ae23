#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "ferry/base/Hash.h"
#include "ferry/http/Downloader.h"
#include "ferry/manifest/ChecksummedZip.h"
#include "ferry/update/ChecksummedZipRemote.h"

namespace {

const char* const USAGE =
    "Usage: ferry hash FILE...\n"
    "       ferry hash --remote URL...\n"
    "Prints \"DIGEST  NAME\" for each FILE, its BLAKE2s-256 digest in hexadecimal; exit 1 when one\n"
    "cannot be read. With --remote, each http:// or https:// URL is a checksummed zip, and the digest\n"
    "printed is the one stored in its first bytes (zero, and exit 1, when none is learned).\n";

constexpr size_t CHUNK_SIZE = 64 * 1024;

// Prints "HEX  PATH" like the coreutils checksum tools; false (with a message) when unreadable.
bool HashOneFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(stderr, "ferry hash: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    Ferry::Hasher hasher;
    std::vector<unsigned char> chunk(CHUNK_SIZE);
    size_t numRead;
    while ((numRead = fread(chunk.data(), 1, chunk.size(), file)) > 0) hasher.Update(chunk.data(), numRead);
    int readError = ferror(file) ? errno : 0;
    fclose(file);
    if (readError) {
        fprintf(stderr, "ferry hash: cannot read %s: %s\n", path, strerror(readError));
        return false;
    }
    printf("%s  %s\n", hasher.Finalize().Hex().c_str(), path);
    return true;
}

// Prints "HEX  URL" with the digest stored in each remote checksummed zip, learned from its first
// bytes. A URL that cannot be fetched, or whose first bytes carry no digest, prints the zero
// digest; a failed fetch has already said why on standard error.
int HashRemote(const std::vector<std::string>& urls) {
    std::vector<Ferry::HashDigest> digests(urls.size());
    for (Ferry::HashDigest& digest : digests) digest.Clear();
    int result = RunReportingErrors([&] {
        Ferry::ServerRegistry servers;
        Ferry::Downloader downloader(servers);
        // One failing URL must not hide the digests of the others.
        downloader.SetErrorMode(true);
        digests = Ferry::GetHashesOfRemoteChecksummedZips(downloader, urls);
    });
    Ferry::HashDigest zero;
    zero.Clear();
    for (size_t i = 0; i < urls.size(); i++) {
        printf("%s  %s\n", digests[i].Hex().c_str(), urls[i].c_str());
        if (digests[i] == zero) {
            fprintf(stderr, "ferry hash: no digest learned from %s\n", urls[i].c_str());
            result = 1;
        }
    }
    return result;
}

}  // namespace

int RunHash(int argc, char** argv) {
    bool remote = false;
    CommandLine line("hash", USAGE);
    line.Flag("--remote", remote);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1);
    if (stop >= 0)
        return stop;
    if (remote) {
        for (const std::string& url : operands) {
            const std::string problem = NotHttpUrlProblem(url);
            if (!problem.empty()) {
                line.Refuse(problem);
                return 2;
            }
        }
        return HashRemote(operands);
    }
    bool allRead = true;
    for (const std::string& path : operands) allRead = HashOneFile(path.c_str()) && allRead;
    return allRead ? 0 : 1;
}
