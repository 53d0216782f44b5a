#pragma once
// The host's side of an in-process shared block, for tests that play the
// plug-in host.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "pluginclient/shm.h"

namespace testblock {

// Marks block `seq` finished and wakes an engine that sleeps on it.
inline void host_finish(const pluginclient::shm::Channel& ch, std::uint32_t seq) {
  namespace off = pluginclient::shm::off;
  ch.word(off::done).store(seq, std::memory_order_seq_cst);
  if (ch.word(off::engine_waiting).load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(ch.base() + off::done), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

}  // namespace testblock
