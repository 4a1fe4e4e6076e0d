#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vorne::batch {

// The half-open range of items [begin, end) that part `part` of `parts` owns
// when `count` items are split into contiguous runs whose sizes differ by at
// most one. A pure function of its arguments, so which thread steps which car
// never depends on timing.
struct ItemRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
ItemRange partition(std::size_t count, unsigned parts, unsigned part);

// The process generation: 0 in the process that first asked, bumped in the
// child of every fork after that. A mark taken with an earlier value was
// made by a thread that does not exist in this process.
std::uint64_t fork_epoch();

// A fixed set of persistent threads that run one job in `parts` parts and
// wait for all of them. The calling thread runs part 0 itself, so a pool of
// one part starts no thread and run() is a plain call.
//
// run() allocates nothing and never throws; the job must not throw either.
// One run at a time: run() is not reentrant and not for concurrent callers.
// In a child process forked after the pool was built the workers do not
// exist; run() then performs every part on the calling thread, in order.
//
// Waiting spins briefly before it sleeps: a worker that has just finished
// watches for the next run, and the caller watches for the workers, for up to
// kSpin each. Callers that step a batch many times in a row (a learning loop,
// one step per call) then hand a run over in well under a microsecond instead
// of a futex wake-up of tens; past kSpin nobody burns a core.
class WorkerPool {
 public:
  using Job = void (*)(void* context, unsigned part);

  // Starts parts - 1 threads; parts must be at least 1. Throws
  // std::system_error when a thread cannot be started (none is left running).
  explicit WorkerPool(unsigned parts);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned parts() const { return parts_; }

  // How long a waiting thread spins before it blocks.
  static constexpr std::int64_t kSpinNanoseconds = 50'000;

  // Calls job(context, p) once for every p in [0, parts) and returns when all
  // calls have returned. Everything the job wrote is visible to the caller.
  void run(Job job, void* context) noexcept;

 private:
  void worker_loop(unsigned part);
  void stop_workers() noexcept;

  unsigned parts_;
  std::uint64_t fork_epoch_;  // the process generation the workers belong to
  std::vector<std::thread> workers_;

  // The sleeping side: bumps of generation_ and stopping_ happen under the
  // mutex, so a thread that checked them under it cannot miss the notify.
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // Bumped once per run (release, after job_ and context_ are written);
  // workers wait for a change and then read the job (acquire).
  std::atomic<std::uint64_t> generation_{0};
  // Worker parts of the current run not yet finished; each worker's
  // decrement publishes what its part wrote.
  std::atomic<unsigned> pending_{0};
  std::atomic<bool> stopping_{false};
  Job job_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace vorne::batch
