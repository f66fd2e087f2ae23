#include "ferry/manifest/Analyze.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "ferry/base/FileUtils.h"
#include "ferry/base/Logging.h"
#include "ferry/base/ParallelFor.h"
#include "ferry/base/Path.h"
#include "ferry/base/StdFilesystem.h"
#include "ferry/zip/Normalize.h"

namespace Ferry {

namespace {

// Loggers are written for one thread; while workers run, their messages pass through one lock.
class SerializingLogger : public Logger {
public:
    SerializingLogger() : _target(g_logger) { g_logger = this; }
    ~SerializingLogger() override { g_logger = _target; }
    SerializingLogger(const SerializingLogger&) = delete;
    SerializingLogger& operator=(const SerializingLogger&) = delete;

    void Message(LogCode code, Severity severity, const char* message) override {
        std::lock_guard<std::mutex> guard(_lock);
        _target->Message(code, severity, message);
    }

private:
    Logger* _target;
    std::mutex _lock;
};

void AnalyzeOneZip(const std::string& zipPath, const std::string& rootDir, const std::string& relPath, bool normalize,
                   Manifest& manifest) {
    if (!normalize) {
        manifest.AppendLocalZip(zipPath, rootDir, "");
        return;
    }
    try {
        manifest.AppendLocalZip(zipPath, rootDir, "");
    } catch (const ErrorException& e) {
        g_logger->infof("Normalizing \"%s\" after failed analysis: %s", relPath.c_str(), e.what());
        manifest.Clear();
        minizipNormalize(zipPath.c_str(), nullptr);
        manifest.AppendLocalZip(zipPath, rootDir, "");
    }
}

}  // namespace

Manifest DoAnalyze(const std::string& rootDir, std::vector<std::string> zipPaths, bool normalize, int threadsNum,
                   const ProgressCallback& progress) {
    int zipsNum = int(zipPaths.size());
    std::vector<uint64_t> sizes(zipPaths.size());
    double totalBytes = 1.0;
    for (size_t i = 0; i < zipPaths.size(); i++) {
        sizes[i] = stdext::file_size(zipPaths[i]);
        totalBytes += double(sizes[i]);
    }
    g_logger->infof("Going to analyze %d zips in %s of total size %0.3lf MB in %d threads", zipsNum, rootDir.c_str(),
                    totalBytes * 1e-6, ResolveThreadsCount(threadsNum));

    std::vector<Manifest> manifests(zipPaths.size());
    std::mutex lock;
    double analysedBytes = 0.0;
    auto analyze = [&](int i) {
        const std::string& zipPath = zipPaths[size_t(i)];
        std::string relPath = PathAR::FromAbs(zipPath, rootDir).rel;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysing \"" + relPath + "\"...").c_str());
        }
        AnalyzeOneZip(zipPath, rootDir, relPath, normalize, manifests[size_t(i)]);
        {
            std::lock_guard<std::mutex> guard(lock);
            analysedBytes += double(sizes[size_t(i)]);
            if (progress)
                progress(analysedBytes / totalBytes, ("Analysed  \"" + relPath + "\"").c_str());
        }
    };
    if (threadsNum == 1) {
        ParallelFor(0, zipsNum, analyze, threadsNum, 1);
    } else {
        SerializingLogger serializing;
        ParallelFor(0, zipsNum, analyze, threadsNum, 1);
    }
    if (progress)
        progress(1.0, "Analysing done");

    Manifest result;
    for (const Manifest& manifest : manifests) result.AppendManifest(manifest);
    return result;
}

}  // namespace Ferry
