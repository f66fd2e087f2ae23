/*
 * Packs a file into a checksummed zip, unpacks the INI file from one, or prints the digest stored
 * in one. The first operand picks the action; its name, the use of --entry and the number of
 * operands are all checked before any file is touched. The work then runs inside
 * RunReportingErrors, which supplies the exit code.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "ferry/base/Ini.h"
#include "ferry/base/Logging.h"
#include "ferry/manifest/ChecksummedZip.h"

namespace {

const char* const USAGE =
    "Usage: ferry checksummed pack INI_FILE OUT_Z     store an INI file as data.ini of a checksummed zip\n"
    "       ferry checksummed pack --entry NAME FILE OUT_Z\n"
    "                                                 store any file (an installer build) as entry NAME\n"
    "       ferry checksummed unpack Z OUT_INI        write the verified data.ini of Z (OUT_INI - for stdout)\n"
    "       ferry checksummed hash Z                  print the digest stored in Z\n";
// Shared by Pack and Unpack, which must agree on it: Unpack asks for this entry alone, whatever
// name --entry gave when packing.
const char* const PAYLOAD_NAME = "data.ini";

// Without an entry name the file is an INI file stored as data.ini.
void Pack(const char* path, const char* zipPath, const char* entryName) {
    std::vector<uint8_t> bytes = Ferry::ReadWholeFile(path);
    // The size is narrowed to 32 bits in the call below. 4294967295 bytes still fit; one more
    // would wrap to 0.
    if (bytes.size() > UINT32_MAX)
        Ferry::g_logger->errorf(Ferry::lcFailure, "File %s is too large for a checksummed zip: %zu bytes", path,
                                bytes.size());
    if (!entryName) {
        // Refused here rather than when the installer reads it; the bytes are stored as they are.
        Ferry::ParseIniText(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        entryName = PAYLOAD_NAME;
    }
    Ferry::WriteChecksummedZip(zipPath, bytes.data(), uint32_t(bytes.size()), entryName);
}

void Unpack(const char* zipPath, const char* iniPath) {
    std::vector<uint8_t> bytes = Ferry::ReadChecksummedZip(zipPath, PAYLOAD_NAME);
    if (strcmp(iniPath, "-") == 0) {
        // The flush is checked too, because a write that only reached the buffer can still fail
        // there.
        if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0)
            Ferry::g_logger->errorf(Ferry::lcFailure, "Failed to write to standard output");
        return;
    }
    // A failure keeps what was there before.
    Ferry::WriteFileAtomically(iniPath, bytes.data(), bytes.size());
}

}  // namespace

int RunChecksummed(int argc, char** argv) {
    std::string entryName;
    CommandLine line("checksummed", USAGE);
    // An empty name is refused because an empty `entryName` means further down that the option was
    // not given.
    line.Value("--entry", [&](const char* value) {
        entryName = value;
        return !entryName.empty() || line.Refuse("--entry wants a name");
    });
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 1);
    if (stop >= 0)
        return stop;
    const std::string& action = operands[0];
    // The count includes the action itself: "hash Z" makes 2, "pack FILE OUT_Z" makes 3. An
    // unknown action gets 3 as well, but is refused before the count is compared.
    const size_t wanted = action == "hash" ? 2 : 3;
    if (action != "pack" && action != "unpack" && action != "hash") {
        line.Refuse("unknown action " + action);
        return 2;
    }
    if (!entryName.empty() && action != "pack") {
        line.Refuse("--entry is for pack only");
        return 2;
    }
    if (operands.size() != wanted) {
        line.Refuse("wrong number of arguments for " + action);
        return 2;
    }
    return RunReportingErrors([&] {
        // A null entry name selects the INI case in Pack, with its syntax check and the data.ini
        // entry; a given name stores the bytes unparsed.
        if (action == "pack")
            Pack(operands[1].c_str(), operands[2].c_str(), entryName.empty() ? nullptr : entryName.c_str());
        else if (action == "unpack")
            Unpack(operands[1].c_str(), operands[2].c_str());
        else
            printf("%s\n", Ferry::GetHashOfChecksummedZip(operands[1].c_str()).Hex().c_str());
    });
}
