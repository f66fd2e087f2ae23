/*
 * Runs queued closures on threads started as needed, and lets the thread that waits for them help.
 * TaskGroup::Run counts a piece of work and Post queues it; a worker in Work, or the waiting
 * thread in Join through TakeOne, takes it out and calls Execute, which keeps the first failure
 * and lowers the count. The executor's lock guards the queue and the group's lock guards the
 * count; neither is held while work runs or while the other is taken.
 */
#include "ferry/base/Executor.h"

#include <algorithm>
#include <utility>

#include "ferry/base/Logging.h"

namespace Ferry {

int ResolveThreadsCount(int threadsNum, unsigned hardwareThreads) {
    if (threadsNum > 0)
        return threadsNum;
    // The platform reports 0 when it cannot tell; one worker still does the whole job.
    return std::max(1, int(hardwareThreads));
}

Executor::Executor(int threads) : _maxWorkers(ResolveThreadsCount(threads)) {}

Executor::Executor(CallerOnly) : _maxWorkers(0) {}

Executor::~Executor() {
    {
        // Set under the lock, or a worker that has just found nothing to do could miss the wake-up
        // and sleep on, and the join below would never return.
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _queued.notify_all();
    for (std::thread& thread : _threads) thread.join();
}

void Executor::Post(TaskGroup& group, std::function<void()> work) {
    std::unique_lock<std::mutex> guard(_lock);
    _tasks.push_back({&group, std::move(work)});
    // A notified worker still counts as idle until it gets the lock, so the queue's length is
    // compared with the idle count: two queued tasks and one idle worker start another thread.
    if (int(_tasks.size()) > _idle && int(_threads.size()) < _maxWorkers) {
        try {
            _threads.emplace_back([this] { Work(); });
        } catch (...) {
            // Out of threads or memory: those running, or the thread that waits, take the work,
            // which is queued already.
        }
    }
    guard.unlock();
    _queued.notify_one();
}

bool Executor::TakeOne(TaskGroup& group, std::function<void()>& work) {
    std::lock_guard<std::mutex> guard(_lock);
    auto found = std::find_if(_tasks.begin(), _tasks.end(), [&](const Task& task) { return task.group == &group; });
    if (found == _tasks.end())
        return false;
    work = std::move(found->work);
    _tasks.erase(found);
    return true;
}

size_t Executor::DropAll(TaskGroup& group) {
    std::lock_guard<std::mutex> guard(_lock);
    const size_t before = _tasks.size();
    _tasks.erase(std::remove_if(_tasks.begin(), _tasks.end(), [&](const Task& task) { return task.group == &group; }),
                 _tasks.end());
    return before - _tasks.size();
}

void Executor::Work() {
    std::unique_lock<std::mutex> guard(_lock);
    while (true) {
        _idle++;
        _queued.wait(guard, [this] { return _stopping || !_tasks.empty(); });
        _idle--;
        // Stopping alone does not end a worker: it leaves once the queue is empty, so tasks still
        // queued run first.
        if (_tasks.empty())
            return;
        Task task = std::move(_tasks.front());
        _tasks.pop_front();
        guard.unlock();
        task.group->Execute(task.work);
        guard.lock();
    }
}

TaskGroup::~TaskGroup() {
    Cancel();
    std::unique_lock<std::mutex> guard(_lock);
    _done.wait(guard, [this] { return _unfinished == 0; });
}

void TaskGroup::Run(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Counted before posting, since a worker may finish the work before Post returns and would
        // take the count below zero.
        _unfinished++;
    }
    try {
        _executor.Post(*this, std::move(work));
    } catch (...) {
        std::lock_guard<std::mutex> guard(_lock);
        _unfinished--;
        throw;
    }
}

void TaskGroup::Execute(std::function<void()>& work) {
    std::exception_ptr failure;
    {
        ErrorsHeldHere held;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        work = nullptr;  // what it holds goes before the group learns that it ended
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (failure && !_failure)
        _failure = failure;
    _unfinished--;
    // Notified under the lock: the waiter may destroy the group once it sees zero, which it cannot
    // do before this guard is released.
    _done.notify_all();
}

std::exception_ptr TaskGroup::Join() {
    std::function<void()> work;
    while (_executor.TakeOne(*this, work)) Execute(work);
    std::unique_lock<std::mutex> guard(_lock);
    _done.wait(guard, [this] { return _unfinished == 0; });
    return std::exchange(_failure, nullptr);
}

void TaskGroup::Wait() {
    if (std::exception_ptr failure = Join())
        Rethrow(failure);
}

void TaskGroup::Cancel() {
    const size_t dropped = _executor.DropAll(*this);
    std::lock_guard<std::mutex> guard(_lock);
    _unfinished -= int(dropped);
    _done.notify_all();
}

}  // namespace Ferry
