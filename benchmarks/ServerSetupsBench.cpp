// One `ferry update` from version 1 to version 2 of a generated game per server setup, with
// default settings: the way of asking that the setup ended with, the requests sent, the bytes
// received against the bytes the plan needed (of the first run, which meets cold caches), and the
// median wall time; nginx's row is the baseline.
//
//   server_bench FERRY_TOOL [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"
#include "ferry/manifest/IniZipped.h"
#include "ferry/manifest/Manifest.h"
#include "support/GameFixtures.h"
#include "support/HttpServers.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

Ferry::Manifest Analyze(const std::string& dir, const GameVersion& game) {
    Ferry::Manifest manifest;
    for (const GameZip& zip : game) manifest.AppendLocalZip(dir + "/" + zip.rel, dir, "game");
    return manifest;
}

unsigned long long NumberAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + marker.size(), nullptr, 10);
}

struct Row {
    std::string mode;
    unsigned long long requests = 0, received = 0, needed = 0;
    double seconds = 0;
};

Row Measure(const std::string& ferry, ServerSetup setup, const std::string& served, const GameVersion& v1, int runs) {
    Row row;
    std::vector<double> times;
    RunningSetup server(setup, served);
    for (int run = 0; run < runs; run++) {
        ScopedTempDir root;
        WriteGame(v1, root.path());
        std::string managed;
        for (const GameZip& zip : v1) managed += " --managed " + zip.rel;
        const std::string url = server.Url("v2/");
        std::string command = ferry + " update " + ShellQuote(root.path()) + " --target " +
                              ShellQuote(url + "manifest.iniz") + " --provided " +
                              ShellQuote(url + "manifest.iniz@" + url) + managed;
        if (!server.CaFile().empty())
            command += " --ca-file " + ShellQuote(server.CaFile());
        auto start = std::chrono::steady_clock::now();
        int status = 0;
        std::string output = RunCommand(command + " 2>&1", &status);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Thrown, not exited: the servers of this setup and the directories must go with their owners.
        if (status != 0)
            throw std::runtime_error(std::string(SetupName(setup)) + " failed:\n" + output);
        if (run > 0)
            continue;  // the first run meets cold caches, which is where proxies differ
        row.requests = NumberAfter(output, " bytes in ");
        row.received = NumberAfter(output, "Received ");
        row.needed = NumberAfter(output, " requests for ");
        row.mode = output.find("each file read once as a stream") != std::string::npos     ? "stream"
                   : output.find("one range per request from now on") != std::string::npos ? "fallback"
                                                                                           : "multipart";
    }
    std::sort(times.begin(), times.end());
    row.seconds = times[times.size() / 2];
    return row;
}

// A game big enough for the servers' limits to show: ARCHIVES archives of FILES stored files of
// 2 to 40 KiB each; version 2 changes every 20th file and adds one file per archive, so that an
// update needs many scattered ranges of every archive.
GameVersion BenchGame(int version) {
    const int ARCHIVES = 4, FILES = 400;
    GameVersion game;
    uint32_t state = 2026;
    auto next = [&state]() { return state = state * 1103515245u + 12345u; };
    for (int a = 0; a < ARCHIVES; a++) {
        GameZip zip{"base/pak00" + std::to_string(a) + ".pk4", {}};
        for (int f = 0; f < FILES + (version == 2 ? 1 : 0); f++) {
            GameFile file;
            file.name = "data/file" + std::to_string(10000 + f) + ".bin";
            const size_t size = 2048 + next() % (38 * 1024);
            file.contents.resize(size);
            for (char& c : file.contents) c = char(next() >> 24);
            if (version == 2 && (f % 20 == 7 || f == FILES))
                file.contents[0] ^= 1;
            file.method = 0;
            file.dosDate = 0x5A210000u;
            zip.files.push_back(std::move(file));
        }
        game.push_back(std::move(zip));
    }
    return game;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: server_bench FERRY_TOOL [RUNS]\n");
        return 2;
    }
    const std::string ferry = argv[1];
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    ScopedTempDir served;
    const GameVersion v1 = BenchGame(1), v2 = BenchGame(2);
    WriteGame(v2, served / "v2");
    Ferry::WriteIniFile((served / "v2/manifest.iniz").c_str(), Analyze(served / "v2", v2).WriteToIni());

    const ServerSetup setups[] = {ServerSetup::Nginx,
                                  ServerSetup::NginxTls,
                                  ServerSetup::Apache,
                                  ServerSetup::Lighttpd,
                                  ServerSetup::Caddy,
                                  ServerSetup::VarnishOverNginx,
                                  ServerSetup::SquidOverNginx,
                                  ServerSetup::SquidCacheOverNginx,
                                  ServerSetup::NginxCacheOverNginx,
                                  ServerSetup::Busybox,
                                  ServerSetup::PythonHttpServer};
    printf("%-22s %-10s %8s %12s %12s %9s %9s %9s\n", "setup (1 -> 2)", "mode", "requests", "received", "needed",
           "ratio", "seconds", "vs nginx");
    double baseline = 0;
    bool met = true;
    for (ServerSetup setup : setups) {
        Row row;
        try {
            row = Measure(ferry, setup, served.path(), v1, runs);
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        if (setup == ServerSetup::Nginx)
            baseline = row.seconds;
        const double ratio = row.needed ? double(row.received) / double(row.needed) : 0.0;
        // The stream case reads past what it needs by design; every other setup must stay close.
        const bool ok = row.mode == "stream" || ratio <= 1.05;
        met = met && ok;
        printf("%-22s %-10s %8llu %12llu %12llu %8.3fx %9.3f %8.2fx%s\n", SetupName(setup), row.mode.c_str(),
               row.requests, row.received, row.needed, ratio, row.seconds, baseline > 0 ? row.seconds / baseline : 0,
               ok ? "" : "  (over 1.05x)");
        fflush(stdout);
    }
    printf("target: received within 1.05x of needed except the stream case: %s\n", met ? "met" : "NOT met");
    return 0;
}
