#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Ferry {

// Worker threads that a thread count asks for: the count itself when positive, otherwise one
// per hardware thread, and never fewer than one.
int ResolveThreadsCount(int threadsNum, unsigned hardwareThreads = std::thread::hardware_concurrency());

class TaskGroup;

// The worker threads of one command, sized once from its thread setting and shared by all the
// work it runs beside the caller: the analysis, the checks beside a download, the repack and its
// read-back. Work goes in through a TaskGroup. A thread that waits for a group runs the group's
// work that no worker has started yet itself, so work that waits for other work never starves
// the workers, and even a single worker completes everything. Work runs with its errors held
// (ErrorsHeldHere): the thread that waits for it writes and rethrows them.
class Executor {
public:
    // `threads` workers (0: one per hardware thread), started as work comes.
    explicit Executor(int threads);
    // No workers at all: work runs on the thread that waits for it.
    struct CallerOnly {};
    explicit Executor(CallerOnly);
    // Every group must be gone by then.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Work that may run at once: the workers, or 1 without any.
    int Threads() const { return _maxWorkers > 0 ? _maxWorkers : 1; }

private:
    friend class TaskGroup;
    struct Task {
        TaskGroup* group;
        std::function<void()> work;
    };
    void Post(TaskGroup& group, std::function<void()> work);
    // Takes the group's first task not started, if any.
    bool TakeOne(TaskGroup& group, std::function<void()>& work);
    // Drops the group's tasks not started; returns how many.
    size_t DropAll(TaskGroup& group);
    void Work();

    const int _maxWorkers;
    std::mutex _lock;
    std::condition_variable _queued;
    std::deque<Task> _tasks;
    int _idle = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

// Work queued on an executor and waited for together.
class TaskGroup {
public:
    explicit TaskGroup(Executor& executor) : _executor(executor) {}
    // Drops the work not started and waits for the rest; its failures are dropped.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    Executor& executor() const { return _executor; }
    void Run(std::function<void()> work);
    // Runs here what no worker has started, waits for the rest, and returns the first failure
    // (null when none), which it forgets.
    std::exception_ptr Join();
    // Join, and rethrows the failure on this thread (Rethrow).
    void Wait();
    // The work not started never runs.
    void Cancel();

private:
    friend class Executor;
    void Execute(std::function<void()>& work);

    Executor& _executor;
    std::mutex _lock;
    std::condition_variable _done;
    int _unfinished = 0;
    std::exception_ptr _failure;
};

}  // namespace Ferry
