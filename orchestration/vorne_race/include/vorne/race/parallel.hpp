#pragma once

#include <cstddef>

#include "vorne/batch/worker_pool.hpp"

namespace vorne::race {

// Calls run(begin, end) on contiguous runs of [0, count): one run per part of
// `pool` (batch::partition decides which), or one run of everything on the
// calling thread when pool is null. Every item is handled by the same code
// whichever run it falls in, so a kernel whose items are independent gives the
// same bits for every thread count. `run` must not throw.
template <class Run>
void for_each_run(batch::WorkerPool* pool, std::size_t count, Run& run) {
  if (pool == nullptr || pool->parts() == 1 || count < 2) {
    run(std::size_t{0}, count);
    return;
  }
  struct Context {
    Run* run;
    std::size_t count;
    unsigned parts;
  } context{&run, count, pool->parts()};
  pool->run(
      [](void* c, unsigned part) {
        auto* ctx = static_cast<Context*>(c);
        const batch::ItemRange r = batch::partition(ctx->count, ctx->parts, part);
        if (r.begin < r.end) (*ctx->run)(r.begin, r.end);
      },
      &context);
}

}  // namespace vorne::race
