// keygen, sign and verify: the release key's three commands.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/Signature.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/base/UniqueFd.h"

namespace {

// Creates `path` with `mode` and writes `text`; never replaces a file that is there already.
void WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
    Ferry::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd)
        Ferry::g_logger->errorf(Ferry::lcCantOpenFile, "Failed to create %s (%s)", path.c_str(),
                                Ferry::SystemErrorText(errno).c_str());
    bool written = write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
    int error = errno;
    // A key that did not reach the file whole must not stay behind.
    bool closed = fd.Close() == 0;
    if (!closed && written)
        error = errno;
    if (!written || !closed) {
        unlink(path.c_str());
        Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to write %s (%s)", path.c_str(),
                                Ferry::SystemErrorText(error).c_str());
    }
}

// Through a temporary file, so that an interrupted run never leaves half a signature.
void WriteSignatureOf(const std::string& path, const Ferry::Ed25519Key& secretKey) {
    std::vector<uint8_t> data = Ferry::ReadWholeFile(path);
    std::string text = Ferry::SignatureText(Ferry::Sign(secretKey, data.data(), data.size()));
    Ferry::WriteFileAtomically(path + Ferry::SIGNATURE_SUFFIX, text.data(), text.size());
}

// The reason a file's signature fails, or empty when it holds.
std::string SignatureProblem(const std::string& path, const Ferry::Ed25519Key& publicKey) {
    const std::string signaturePath = path + Ferry::SIGNATURE_SUFFIX;
    if (!stdext::exists(signaturePath))
        return "no signature file " + signaturePath;
    Ferry::Ed25519Signature signature = Ferry::ReadSignatureFile(signaturePath);
    std::vector<uint8_t> data = Ferry::ReadWholeFile(path);
    if (!Ferry::Verify(publicKey, data.data(), data.size(), signature))
        return "signature " + signaturePath + " does not match the key";
    return "";
}

}  // namespace

int RunKeygen(int argc, char** argv) {
    if (argc != 2) {
        fputs("Usage: ferry keygen SECRET PUBLIC\n", stderr);
        return 2;
    }
    const std::string secretPath = argv[0], publicPath = argv[1];
    return RunReportingErrors([&] {
        // Both names are checked first, so that a taken public name does not cost a new secret.
        for (const std::string& path : {secretPath, publicPath})
            if (stdext::exists(path))
                Ferry::g_logger->errorf(Ferry::lcFailure, "%s exists already; a key file is never overwritten",
                                        path.c_str());
        Ferry::Ed25519Key secretKey = Ferry::GenerateSecretKey();
        WriteNewFile(secretPath, Ferry::KeyText(secretKey), 0600);
        try {
            WriteNewFile(publicPath, Ferry::KeyText(Ferry::PublicKeyOf(secretKey)), 0644);
        } catch (...) {
            unlink(secretPath.c_str());
            throw;
        }
        printf("Secret key: %s (keep it private)\nPublic key: %s\n", secretPath.c_str(), publicPath.c_str());
    });
}

int RunSign(int argc, char** argv) {
    if (argc < 2) {
        fputs("Usage: ferry sign SECRET FILE...\n", stderr);
        return 2;
    }
    return RunReportingErrors([&] {
        const Ferry::Ed25519Key secretKey = Ferry::ReadKeyFile(argv[0]);
        for (int i = 1; i < argc; i++) {
            WriteSignatureOf(argv[i], secretKey);
            printf("Signed %s\n", argv[i]);
        }
    });
}

int RunVerify(int argc, char** argv) {
    if (argc < 2) {
        fputs("Usage: ferry verify PUBLIC FILE...\n", stderr);
        return 2;
    }
    int failures = 0;
    int status = RunReportingErrors([&] {
        const Ferry::Ed25519Key publicKey = Ferry::ReadKeyFile(argv[0]);
        for (int i = 1; i < argc; i++) {
            std::string problem;
            try {
                problem = SignatureProblem(argv[i], publicKey);
            } catch (const Ferry::ErrorException&) {
                failures++;  // an unreadable file: printed already, and the other files still count
                continue;
            }
            if (problem.empty()) {
                printf("%s: signature holds\n", argv[i]);
                fflush(stdout);  // in order with the failures on standard error
            } else {
                fprintf(stderr, "%s: %s\n", argv[i], problem.c_str());
                failures++;
            }
        }
    });
    return status != 0 || failures > 0 ? 1 : 0;
}
