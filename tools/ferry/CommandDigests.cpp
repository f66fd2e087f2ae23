// digests: the lines of a configuration that list what its release publishes, by digest.

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ferry/base/AtomicFile.h"
#include "ferry/base/FileUtils.h"
#include "state/ReleaseDigests.h"

namespace {

const char* const USAGE =
    "Usage: ferry digests CONFIG SERVER_DIR\n"
    "Lists in CONFIG the BLAKE2s digest and size of every manifest its versions name, and of\n"
    "SERVER_DIR/ferry/glr_installer.zip with the version of the build in it, from the files below\n"
    "SERVER_DIR, the official server's tree (a URL is found by the longest tail of its path there;\n"
    "a ${MIRROR} URL by what follows the placeholder). The lines replace those of an earlier run,\n"
    "before CONFIG's first section, where installers that predate them skip them; the sections stay\n"
    "as they are. An installer then takes a manifest or a self-update only with the listed bytes.\n"
    "Sign CONFIG afterwards: the lines are part of it.\n";

}  // namespace

// Takes exactly two operands, the configuration to rewrite and the server tree to read from. The
// printed list comes after the file has been replaced, so an exception before that point prints no
// digests.
int RunDigests(int argc, char** argv) {
    CommandLine line("digests", USAGE);
    std::vector<std::string> operands;
    const int stop = line.Parse(argc, argv, operands, 2, 2);
    if (stop >= 0)
        return stop;
    return RunReportingErrors([&] {
        const std::string& config = operands[0];
        // Input and output are the same file, so it is read completely and the new text built in
        // memory before anything is written.
        std::vector<uint8_t> bytes = Ferry::ReadWholeFile(config);
        const std::string text = ListReleaseDigests(std::string(bytes.begin(), bytes.end()), operands[1]);
        // Through a temporary: a configuration cut short by a failure would be worse than none.
        Ferry::WriteFileAtomically(config, text.data(), text.size());
        // Read back from the new text instead of being collected while listing, so the output
        // shows what a reader of the written configuration finds.
        const ReleaseDigests digests = ReadReleaseDigests(text);
        for (const auto& [url, listed] : digests.manifests)
            printf("%s %llu %s\n", listed.digest.Hex().c_str(), (unsigned long long)listed.size, url.c_str());
        // The installer entry is optional; without one only the manifests are printed.
        if (digests.installer)
            printf("%s %llu installer %s\n", digests.installer->file.digest.Hex().c_str(),
                   (unsigned long long)digests.installer->file.size, digests.installer->version.c_str());
        // The rewrite changes the bytes a signature covers, so one made earlier no longer matches
        // once the lines differ.
        printf("Listed in %s; sign it again.\n", config.c_str());
    });
}
