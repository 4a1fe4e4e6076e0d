#include "vorne/batch/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace vorne::batch {

namespace {

// Bumped in the child of every fork. A pool built in an earlier generation
// has no workers in this process and must not wait for them.
std::atomic<std::uint64_t> g_fork_epoch{0};

void note_fork_in_child() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t current_fork_epoch() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &note_fork_in_child); });
  return g_fork_epoch.load(std::memory_order_relaxed);
}

}  // namespace

ItemRange partition(std::size_t count, unsigned parts, unsigned part) {
  // The bounds floor(count * k / parts), formed without the product so that
  // no count can overflow it: contiguous, covering, sizes differ by at most one.
  const auto bound = [&](unsigned k) {
    const std::size_t q = count / parts;
    const std::size_t r = count % parts;
    return q * k + (r * k) / parts;
  };
  return ItemRange{bound(part), bound(part + 1)};
}

WorkerPool::WorkerPool(unsigned parts)
    : parts_(parts == 0 ? 1 : parts), fork_epoch_(current_fork_epoch()) {
  workers_.reserve(parts_ - 1);
  try {
    for (unsigned p = 1; p < parts_; ++p) {
      workers_.emplace_back([this, p] { worker_loop(p); });
    }
  } catch (...) {
    stop_workers();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() noexcept {
  // In a forked child the workers do not exist: joining would wait forever,
  // and the lock may have been copied held. Let the records go.
  if (fork_epoch_ != g_fork_epoch.load(std::memory_order_relaxed)) {
    for (std::thread& t : workers_) {
      if (t.joinable()) t.detach();
    }
    workers_.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void WorkerPool::run(Job job, void* context) noexcept {
  if (workers_.empty() || fork_epoch_ != g_fork_epoch.load(std::memory_order_relaxed)) {
    for (unsigned p = 0; p < parts_; ++p) job(context, p);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    context_ = context;
    pending_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  job(context, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void WorkerPool::worker_loop(unsigned part) {
  std::uint64_t seen = 0;
  for (;;) {
    Job job;
    void* context;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      context = context_;
    }
    job(context, part);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --pending_ == 0;
    }
    if (last) done_.notify_one();
  }
}

}  // namespace vorne::batch
