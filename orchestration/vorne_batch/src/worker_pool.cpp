#include "vorne/batch/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace vorne::batch {

namespace {

// Bumped in the child of every fork. A pool built in an earlier generation
// has no workers in this process and must not wait for them.
std::atomic<std::uint64_t> g_fork_epoch{0};

void note_fork_in_child() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until done() or kSpinNanoseconds have passed; true when done() held.
// The clock is read once every 64 checks: a read costs more than a check.
template <class Done>
bool spin_until(Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(WorkerPool::kSpinNanoseconds);
  for (unsigned k = 1;; ++k) {
    if (done()) return true;
    cpu_relax();
    if (k % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return done();
  }
}

}  // namespace

std::uint64_t fork_epoch() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &note_fork_in_child); });
  return g_fork_epoch.load(std::memory_order_relaxed);
}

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

WorkerPool::WorkerPool(unsigned parts) : parts_(parts == 0 ? 1 : parts), fork_epoch_(fork_epoch()) {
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
    stopping_.store(true, std::memory_order_release);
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
  // No worker reads job_ or context_ now: the last run returned only after
  // every worker had taken them and finished.
  job_ = job;
  context_ = context;
  pending_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  start_.notify_all();
  job(context, 0);
  const auto all_done = [this] { return pending_.load(std::memory_order_acquire) == 0; };
  if (spin_until(all_done)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, all_done);
}

void WorkerPool::worker_loop(unsigned part) {
  std::uint64_t seen = 0;
  const auto woken = [&] {
    return stopping_.load(std::memory_order_acquire) ||
           generation_.load(std::memory_order_acquire) != seen;
  };
  for (;;) {
    if (!spin_until(woken)) {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, woken);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    seen = generation_.load(std::memory_order_acquire);
    job_(context_, part);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The caller may be asleep on done_: take the mutex so the notify
      // cannot fall between its check and its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

}  // namespace vorne::batch
