// The pool's split of the cars and its one-run-at-a-time contract.
#include "vorne/batch/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vorne::batch {
namespace {

TEST(Partition, ContiguousCoveringAndEven) {
  for (std::size_t count : {0u, 1u, 2u, 5u, 64u, 4097u}) {
    for (unsigned parts : {1u, 2u, 3u, 7u, 256u}) {
      std::size_t next = 0;
      for (unsigned p = 0; p < parts; ++p) {
        const ItemRange r = partition(count, parts, p);
        EXPECT_EQ(r.begin, next) << count << "/" << parts;
        const std::size_t size = r.end - r.begin;
        EXPECT_TRUE(size == count / parts || size == count / parts + 1) << count << "/" << parts;
        next = r.end;
      }
      EXPECT_EQ(next, count) << count << "/" << parts;
    }
  }
  // Far past any product that fits in 64 bits.
  const std::size_t huge = ~std::size_t{0} - 3;
  EXPECT_EQ(partition(huge, 256, 255).end, huge);
  EXPECT_EQ(partition(huge, 256, 1).begin, huge / 256 + (huge % 256) / 256);
}

struct Tally {
  std::vector<std::atomic<int>> calls;
  explicit Tally(unsigned parts) : calls(parts) {}
  static void job(void* context, unsigned part) {
    static_cast<Tally*>(context)->calls[part].fetch_add(1, std::memory_order_relaxed);
  }
};

// Many short runs back to back: every part runs exactly once per run, and a
// run returns only after all of them (checked without atomics by the caller
// reading what the workers wrote, which ThreadSanitizer watches).
TEST(WorkerPool, EveryPartRunsOncePerRun) {
  for (unsigned parts : {1u, 2u, 3u, 6u}) {
    WorkerPool pool(parts);
    EXPECT_EQ(pool.parts(), parts);
    Tally tally(parts);
    std::vector<long> written(parts, 0);
    struct Context {
      Tally* tally;
      std::vector<long>* written;
    } context{&tally, &written};
    constexpr int kRuns = 2000;
    for (int run = 0; run < kRuns; ++run) {
      pool.run(
          [](void* c, unsigned part) {
            auto* ctx = static_cast<Context*>(c);
            Tally::job(ctx->tally, part);
            (*ctx->written)[part] += 1;
          },
          &context);
      for (unsigned p = 0; p < parts; ++p) ASSERT_EQ(written[p], run + 1) << parts;
    }
    for (unsigned p = 0; p < parts; ++p) EXPECT_EQ(tally.calls[p].load(), kRuns);
  }
}

// Both ways of waiting: runs back to back (the workers and the caller catch
// each other spinning) and runs past the spin window on either side (workers
// asleep when a run starts; the caller asleep while the workers finish).
TEST(WorkerPool, HandsOverWhetherWaitersSpinOrSleep) {
  const auto past_spin = std::chrono::nanoseconds(3 * WorkerPool::kSpinNanoseconds);
  struct Context {
    std::vector<long> written;
    bool slow_workers = false;
    std::chrono::nanoseconds pause{};
  };
  for (unsigned parts : {2u, 3u}) {
    WorkerPool pool(parts);
    Context context;
    context.written.assign(parts, 0);
    context.pause = past_spin;
    const auto job = [](void* c, unsigned part) {
      auto* ctx = static_cast<Context*>(c);
      if (part != 0 && ctx->slow_workers) std::this_thread::sleep_for(ctx->pause);
      ctx->written[part] += 1;
    };
    long runs = 0;
    for (int round = 0; round < 12; ++round) {
      context.slow_workers = round % 3 == 1;                       // the caller outwaits its spin
      if (round % 3 == 2) std::this_thread::sleep_for(past_spin);  // the workers fall asleep
      for (int k = 0; k < 3; ++k) {
        pool.run(job, &context);
        ++runs;
        for (unsigned p = 0; p < parts; ++p) ASSERT_EQ(context.written[p], runs) << parts;
      }
    }
  }
}

// A forked child has no workers; its runs do every part on the calling thread.
// The fork epoch moves on in the child only, so marks taken before the fork are stale there.
TEST(WorkerPool, ForkedChildRunsEveryPartItself) {
  WorkerPool pool(3);
  const std::uint64_t parent_epoch = fork_epoch();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Tally tally(3);
    pool.run(&Tally::job, &tally);
    const bool ok = tally.calls[0] == 1 && tally.calls[1] == 1 && tally.calls[2] == 1 &&
                    fork_epoch() == parent_epoch + 1;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(fork_epoch(), parent_epoch);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool still works.
  Tally tally(3);
  pool.run(&Tally::job, &tally);
  EXPECT_EQ(tally.calls[1].load(), 1);
}

}  // namespace
}  // namespace vorne::batch
