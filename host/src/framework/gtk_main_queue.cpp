// The main-loop queue: which thread is the main one, and the one FIFO that
// carries work from any thread onto the GTK main loop.
#include <exception>
#include <string>

#include "framework/basics.h"
#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

namespace {

std::thread::id main_thread_id;

// One FIFO for everything queued to the main loop, drained by one idle
// source at a time, so the order of answers and events is the order in
// which they were queued.
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

gboolean drain(gpointer) {
  // One batch: what was queued before this run. Later posts wait for the
  // next run, so a busy worker (a long stream of events) cannot starve
  // redraws and input.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_error(std::string("a main-loop task failed: ") + e.what());
    }
  }
  std::lock_guard lock(queue_mutex);
  if (!queue.empty()) return G_SOURCE_CONTINUE;
  drain_scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post(std::function<void()> fn) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(fn));
  if (!drain_scheduled) {
    drain_scheduled = true;
    // g_idle_add_full with the default context is safe from any thread and
    // wakes the loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

}  // namespace mirvo::fw::gtk
