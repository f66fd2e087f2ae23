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

// The reason a file's signature fails, or empty when it holds.
std::string SignatureProblem(const std::string& path, const Ferry::Ed25519Key& publicKey) {
    const std::string signaturePath = path + Ferry::SIGNATURE_SUFFIX;
    // A missing signature comes back as text, whereas a file that cannot be read throws; RunVerify
    // counts both as failures.
    if (!stdext::exists(signaturePath))
        return "no signature file " + signaturePath;
    Ferry::Ed25519Signature signature = Ferry::ReadSignatureFile(signaturePath);
    std::vector<uint8_t> data = Ferry::ReadWholeFile(path);
    if (!Ferry::Verify(publicKey, data.data(), data.size(), signature))
        return "signature " + signaturePath + " does not match the key";
    return "";
}

const char* const KEYGEN_USAGE =
    "Usage: ferry keygen SECRET PUBLIC\n"
    "Makes an Ed25519 release key pair: SECRET (mode 0600, for `ferry sign`) and PUBLIC (for\n"
    "`ferry verify` and the installer's build), 64 hexadecimal digits each. Neither file is ever\n"
    "overwritten.\n";
const char* const SIGN_USAGE =
    "Usage: ferry sign SECRET FILE...\n"
    "Writes FILE.sig, the Ed25519 signature of FILE made with the key in SECRET, for each FILE.\n";
const char* const VERIFY_USAGE =
    "Usage: ferry verify PUBLIC FILE...\n"
    "Checks each FILE.sig against FILE and the key in PUBLIC; exit 1, naming each file whose\n"
    "signature is missing or does not hold.\n";

// The operands of a command whose only options are --help and --version, or the exit code to
// stop with (-1: none).
int ParseOperands(const char* command, const char* usage, int argc, char** argv, size_t minOperands, size_t maxOperands,
                  std::vector<std::string>& operands) {
    CommandLine line(command, usage);
    return line.Parse(argc, argv, operands, minOperands, maxOperands);
}

}  // namespace

// Through a temporary file, so that an interrupted run never leaves half a signature.
void WriteSignatureOf(const std::string& path, const Ferry::Ed25519Key& secretKey) {
    std::vector<uint8_t> data = Ferry::ReadWholeFile(path);
    std::string text = Ferry::SignatureText(Ferry::Sign(secretKey, data.data(), data.size()));
    Ferry::WriteFileAtomically(path + Ferry::SIGNATURE_SUFFIX, text.data(), text.size());
}

int RunKeygen(int argc, char** argv) {
    std::vector<std::string> operands;
    const int stop = ParseOperands("keygen", KEYGEN_USAGE, argc, argv, 2, 2, operands);
    if (stop >= 0)
        return stop;
    const std::string secretPath = operands[0], publicPath = operands[1];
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
    std::vector<std::string> operands;
    const int stop = ParseOperands("sign", SIGN_USAGE, argc, argv, 2, SIZE_MAX, operands);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] {
        const Ferry::Ed25519Key secretKey = Ferry::ReadKeyFile(operands[0]);
        for (size_t i = 1; i < operands.size(); i++) {
            WriteSignatureOf(operands[i], secretKey);
            printf("Signed %s\n", operands[i].c_str());
        }
    });
}

int RunVerify(int argc, char** argv) {
    std::vector<std::string> operands;
    const int stop = ParseOperands("verify", VERIFY_USAGE, argc, argv, 2, SIZE_MAX, operands);
    if (stop >= 0)
        return stop;
    int failures = 0;
    int status = RunReportingErrors([&] {
        const Ferry::Ed25519Key publicKey = Ferry::ReadKeyFile(operands[0]);
        for (size_t i = 1; i < operands.size(); i++) {
            const char* path = operands[i].c_str();
            std::string problem;
            try {
                problem = SignatureProblem(path, publicKey);
            } catch (const Ferry::ErrorException&) {
                failures++;  // an unreadable file: printed already, and the other files still count
                continue;
            }
            if (problem.empty()) {
                printf("%s: signature holds\n", path);
                fflush(stdout);  // in order with the failures on standard error
            } else {
                fprintf(stderr, "%s: %s\n", path, problem.c_str());
                failures++;
            }
        }
    });
    return status != 0 || failures > 0 ? 1 : 0;
}
