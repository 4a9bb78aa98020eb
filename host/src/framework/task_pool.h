// The threads of the async run time, shared by the GTK framework and the
// fake: a fixed set of workers for short tasks, and a thread of its own for
// each task that waits.
//
// A task that waits (an HTTP exchange of up to three minutes, a save dialog
// waiting for the user) must never sit on a worker: with one worker per
// processor, eight silent network calls held a window command for 20 s.
// Such tasks go to spawn_waiting(), which starts a thread for each, so no
// number of them can delay the workers that window commands run on.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/basics.h"

namespace mirvo::fw {

class TaskPool {
 public:
  // threads 0: one per processor.
  explicit TaskPool(unsigned threads) {
    if (threads == 0) threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  // Lets the queued tasks run, then joins the workers. Waiting tasks are
  // detached: the process ends without them.
  ~TaskPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
  }

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // A short task on one of the workers, in the order queued.
  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  // A task that may wait for a long time, on a detached thread of its own.
  static void spawn_waiting(std::function<void()> task) {
    std::thread([task = std::move(task)]() mutable { run_guarded(task); }).detach();
  }

  // Runs a task; an escaped exception is reported, never lets the thread die.
  static void run_guarded(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log_error(std::string("a task failed: ") + e.what());
    } catch (...) {
      log_error("a task failed");
    }
    task = nullptr;  // what the task captured goes with it, on this thread
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      run_guarded(task);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace mirvo::fw
