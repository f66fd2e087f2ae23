#include "ferry/manifest/AnalyzeParallel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "ferry/base/Logging.h"
#include "ferry/base/Path.h"
#include "ferry/zip/Normalize.h"
#include "ferry/zip/ZipUtils.h"

namespace Ferry {

namespace {

// Several workers inside each archive: the entries are split into runs by directory position,
// so each worker reads its own byte ranges, and the heaviest runs go out first, so that a big
// entry late in the directory does not finish alone. Results are those of one thread: per-archive
// manifests are joined in order, and the error that wins is the first in directory order,
// because only the runs after a failed one are skipped.
// Progress and errors reach the caller on its own thread.
class ParallelAnalysis {
public:
    ParallelAnalysis(const std::string& rootDir, const std::vector<std::string>& zipPaths,
                     const std::vector<uint64_t>& sizes, double totalBytes, Executor& executor,
                     const ProgressCallback& progress, const WantedContents* wanted)
        : _rootDir(rootDir),
          _zipPaths(zipPaths),
          _sizes(sizes),
          _totalBytes(totalBytes),
          _executor(executor),
          _workers(executor.Threads()),
          _progress(progress),
          _wanted(wanted),
          _zips(zipPaths.size()),
          _announced(zipPaths.size(), false) {}

    // Analyses the listed archives; keeps each one's manifest or its first error.
    void Run(const std::vector<int>& zipIds, bool stopAtFirstError);

    std::exception_ptr ErrorOf(int zipId) const { return _zips[size_t(zipId)].error; }
    Manifest& ManifestOf(int zipId) { return _zips[size_t(zipId)].manifest; }
    // Drops what is known of an archive, so that it can be analysed again.
    void Forget(int zipId) {
        _analysedBytes -= double(_zips[size_t(zipId)].reportedBytes);
        _zips[size_t(zipId)] = ZipState();
    }

private:
    struct ZipState {
        ZipEntryRuns split;
        std::vector<Manifest> runManifests;
        std::vector<std::exception_ptr> runErrors;
        int runsDone = 0;
        int failedRun = NO_RUN;  // the first run that failed: those after it need not run
        bool failed() const { return failedRun != NO_RUN; }
        uint64_t reportedBytes = 0;
        Manifest manifest;
        std::exception_ptr error;
    };
    static constexpr int NO_RUN = INT_MAX;
    struct Task {
        int zip;
        int run;
    };
    struct Report {
        double fraction;
        std::string text;
    };

    void Plan(const std::vector<int>& zipIds, bool stopAtFirstError, std::vector<Task>& tasks);
    void Work(const std::vector<Task>& tasks, bool stopAtFirstError);
    void RunTask(const Task& task);
    void Finish(int zipId);
    void Queue(const std::string& text);
    void ForwardReports(bool& workersDone);
    std::string RelPath(int zipId) const { return PathAR::FromAbs(_zipPaths[size_t(zipId)], _rootDir).rel; }

    const std::string& _rootDir;
    const std::vector<std::string>& _zipPaths;
    const std::vector<uint64_t>& _sizes;
    const double _totalBytes;
    Executor& _executor;
    const int _workers;
    const ProgressCallback& _progress;
    const WantedContents* const _wanted;
    std::vector<ZipState> _zips;
    std::vector<bool> _announced;  // "Analysing" reported; a repaired archive is not announced again

    std::mutex _lock;  // guards everything below, and _zips while workers run
    std::condition_variable _changed;
    std::deque<Report> _reports;
    double _analysedBytes = 0.0;
    size_t _nextTask = 0;
    size_t _skipFrom = SIZE_MAX;  // tasks from here on come after an error that stops the analysis
    int _running = 0;
    int _started = 0;            // worker tasks that began
    bool _reportFailed = false;  // only touched on the caller's thread
};

// How long the caller waits for a worker to take up the analysis before it runs it itself.
constexpr std::chrono::milliseconds NO_WORKER_WAIT(200);

// Large enough that opening the archive and finding the run are negligible, small enough that
// every worker gets several runs of the one big archive a game may consist of.
uint64_t RunBytesFor(double totalBytes, int workers) {
    constexpr uint64_t MIN_RUN_BYTES = 1u << 20;
    return std::max<uint64_t>(MIN_RUN_BYTES, uint64_t(totalBytes / (8.0 * workers)));
}

void ParallelAnalysis::Run(const std::vector<int>& zipIds, bool stopAtFirstError) {
    _nextTask = 0;
    _skipFrom = SIZE_MAX;
    std::vector<Task> tasks;
    Plan(zipIds, stopAtFirstError, tasks);
    Work(tasks, stopAtFirstError);
    for (int zipId : zipIds) {
        ZipState& zip = _zips[size_t(zipId)];
        for (const std::exception_ptr& error : zip.runErrors)
            if (error && !zip.error)
                zip.error = error;
        if (zip.error)
            continue;
        for (Manifest& part : zip.runManifests) zip.manifest.AppendManifest(std::move(part));
        zip.runManifests.clear();
    }
}

void ParallelAnalysis::Plan(const std::vector<int>& zipIds, bool stopAtFirstError, std::vector<Task>& tasks) {
    uint64_t runBytes = RunBytesFor(_totalBytes, _workers);
    for (int zipId : zipIds) {
        ZipState& zip = _zips[size_t(zipId)];
        try {
            ErrorsHeldHere held;  // reported only if it is the one that one thread would meet first
            zip.split = SplitLocalZipIntoRuns(_zipPaths[size_t(zipId)], _rootDir, runBytes, _wanted);
        } catch (...) {
            zip.error = std::current_exception();
        }
        zip.runManifests.resize(zip.split.runs.size());
        zip.runErrors.resize(zip.split.runs.size());
        for (int r = 0; r < int(zip.split.runs.size()); r++) tasks.push_back({zipId, r});
        if (stopAtFirstError && zip.error)
            _skipFrom = std::min(_skipFrom, tasks.size());
        if (!zip.error && zip.split.runs.empty()) {
            std::lock_guard<std::mutex> guard(_lock);
            Queue("Analysing \"" + RelPath(zipId) + "\"...");
            Finish(zipId);
        }
    }
}

void ParallelAnalysis::Work(const std::vector<Task>& tasks, bool stopAtFirstError) {
    std::vector<size_t> order(tasks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    auto bytesOf = [&](size_t i) { return _zips[size_t(tasks[i].zip)].split.runs[size_t(tasks[i].run)].bytes; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytesOf(a) > bytesOf(b); });
    auto worker = [&] {
        std::unique_lock<std::mutex> guard(_lock);
        while (_nextTask < order.size()) {
            size_t index = order[_nextTask++];
            const Task& task = tasks[index];
            ZipState& zip = _zips[size_t(task.zip)];
            if (index >= _skipFrom || task.run > zip.failedRun) {
                // An earlier run or archive has failed: nothing after that error is used.
                continue;
            }
            if (!_announced[size_t(task.zip)]) {
                _announced[size_t(task.zip)] = true;
                Queue("Analysing \"" + RelPath(task.zip) + "\"...");
            }
            guard.unlock();
            std::exception_ptr error;
            try {
                RunTask(task);
            } catch (...) {
                error = std::current_exception();
            }
            guard.lock();
            if (error) {
                zip.runErrors[size_t(task.run)] = error;
                if (stopAtFirstError)
                    _skipFrom = std::min(_skipFrom, index + 1);
            }
            zip.runsDone++;
            if (error)
                zip.failedRun = std::min(zip.failedRun, task.run);
            else if (zip.runsDone == int(zip.split.runs.size()) && !zip.failed())
                Finish(task.zip);
            else if (!zip.failed())
                Queue("Analysing \"" + RelPath(task.zip) + "\"...");
        }
    };

    int count = std::min<int>(_workers, int(std::max<size_t>(tasks.size(), 1)));
    {
        std::lock_guard<std::mutex> guard(_lock);
        _running = count;
        _started = 0;
    }
    TaskGroup workers(_executor);
    for (int t = 0; t < count; t++)
        workers.Run([&] {
            {
                std::lock_guard<std::mutex> guard(_lock);
                _started++;
            }
            worker();
            std::lock_guard<std::mutex> guard(_lock);
            _running--;
            _changed.notify_all();
        });
    const auto posted = std::chrono::steady_clock::now();
    bool done = false;
    std::exception_ptr reportFailure;
    while (!done) {
        try {
            ForwardReports(done);
        } catch (...) {
            // The indicator failed: the workers stop at their next run, and nothing more is shown.
            std::lock_guard<std::mutex> guard(_lock);
            reportFailure = std::current_exception();
            _skipFrom = 0;
            _reportFailed = true;
        }
        bool noneStarted;
        {
            std::lock_guard<std::mutex> guard(_lock);
            noneStarted = !done && _started == 0;
        }
        // No worker came for a while (none could start, or all are busy elsewhere): the analysis
        // runs here, its reports after it.
        if (noneStarted && std::chrono::steady_clock::now() - posted >= NO_WORKER_WAIT)
            workers.Join();
    }
    workers.Join();
    if (reportFailure)
        std::rethrow_exception(reportFailure);
}

void ParallelAnalysis::RunTask(const Task& task) {
    ZipState& zip = _zips[size_t(task.zip)];
    const ZipEntryRun& run = zip.split.runs[size_t(task.run)];
    AppendEntryRunFromLocalZip(_zipPaths[size_t(task.zip)], _rootDir, FileLocation::Local, "", run,
                               zip.runManifests[size_t(task.run)], _wanted);
    std::lock_guard<std::mutex> guard(_lock);
    _analysedBytes += double(run.bytes);
    zip.reportedBytes += run.bytes;
}

// An archive's last run has ended: its bytes count in full, directory and all.
void ParallelAnalysis::Finish(int zipId) {
    ZipState& zip = _zips[size_t(zipId)];
    _analysedBytes += double(_sizes[size_t(zipId)]) - double(zip.reportedBytes);
    zip.reportedBytes = _sizes[size_t(zipId)];
    Queue("Analysed  \"" + RelPath(zipId) + "\"");
}

void ParallelAnalysis::Queue(const std::string& text) {
    if (!_progress)
        return;
    _reports.push_back({_analysedBytes / _totalBytes, text});
    _changed.notify_all();
}

// On the caller's thread: an indicator that drives a window may only be called there.
void ParallelAnalysis::ForwardReports(bool& workersDone) {
    std::unique_lock<std::mutex> guard(_lock);
    _changed.wait_for(guard, NO_WORKER_WAIT, [&] { return !_reports.empty() || _running == 0; });
    std::deque<Report> reports;
    reports.swap(_reports);
    workersDone = _running == 0;
    guard.unlock();
    for (const Report& report : reports)
        if (_progress && !_reportFailed)
            _progress(report.fraction, report.text.c_str());
}

// Reported once, on the caller's thread: only the error that one thread would meet first.
[[noreturn]] void Raise(const std::exception_ptr& error) {
    Rethrow(error);
}

}  // namespace

void AnalyzeInParallel(const std::string& rootDir, const std::vector<std::string>& zipPaths,
                       const std::vector<uint64_t>& sizes, double totalBytes, bool normalize, Executor& executor,
                       const ProgressCallback& progress, std::vector<Manifest>& manifests,
                       const WantedContents* wanted) {
    ParallelAnalysis analysis(rootDir, zipPaths, sizes, totalBytes, executor, progress, wanted);
    std::vector<int> all(zipPaths.size());
    for (size_t i = 0; i < all.size(); i++) all[i] = int(i);
    analysis.Run(all, !normalize);
    for (int i : all) {
        if (std::exception_ptr error = analysis.ErrorOf(i)) {
            if (!normalize)
                Raise(error);
            // Only the system's own error asks for a repair; anything else (a filesystem
            // failure, say) goes up as it is.
            std::string message;
            try {
                std::rethrow_exception(error);
            } catch (const ErrorException& e) {
                message = e.what();
            }
            std::string relPath = PathAR::FromAbs(zipPaths[size_t(i)], rootDir).rel;
            g_logger->infof("Normalizing \"%s\" after failed analysis: %s", relPath.c_str(), message.c_str());
            analysis.Forget(i);
            minizipNormalize(zipPaths[size_t(i)].c_str(), nullptr);
            analysis.Run({i}, true);
            if (std::exception_ptr again = analysis.ErrorOf(i))
                Raise(again);
        }
        manifests[size_t(i)] = std::move(analysis.ManifestOf(i));
    }
}

}  // namespace Ferry
