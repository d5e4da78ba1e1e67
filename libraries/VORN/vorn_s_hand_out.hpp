// The order in which the input stream hands its items out to the threads that share it: one
// thread takes an item at a time, in file order (the turn), records lying whole where the
// read-ahead or a unit holds them go to whichever thread asks next (the dealer), and a failure
// met by one is the failure of all. Private to the runtime.
#ifndef VORN_S_HAND_OUT_HPP
#define VORN_S_HAND_OUT_HPP

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vorn_s {
namespace detail {

// Items are taken one at a time, in file order: the thread whose item is being taken (the
// taker) holds the turn while the stream mutex may be free, as when it waits for the read-ahead
// or reads a block. A failure met while an item was taken fails every item after it, for every
// thread, until the stream is repositioned: the input after a broken item no longer follows the
// records before it. Every member but the pin waiters is used under the stream mutex; the
// object is aligned so that none of it shares a cache line with other data.
struct alignas(64) hand_out {
  hand_out() {
    pthread_cond_init(&changed, nullptr);
    pthread_cond_init(&turn_free, nullptr);
  }
  ~hand_out() {
    pthread_cond_destroy(&turn_free);
    pthread_cond_destroy(&changed);
  }
  hand_out(const hand_out&) = delete;
  hand_out& operator=(const hand_out&) = delete;

  const void* taker = nullptr;  // the private data of the taker
  // The threads waiting for the turn wait apart, so that a chunk read wakes only those waiting
  // for a chunk, and a turn ended wakes one thread to take it.
  pthread_cond_t turn_free;
  int turn_waiters = 0;
  // A chunk or a block was read, a unit decoded, a taker finished, the read-ahead stopped, a
  // buffer's last pin went.
  pthread_cond_t changed;
  int waiters = 0;
  // Threads waiting under the mutex for a buffer's pins to go: the last thread to release a pin
  // then takes the mutex to wake them. Incremented before the pins are looked at, so that either
  // the waiter sees the pin gone or the releaser sees the waiter. Read with every pin released.
  alignas(64) std::atomic<int> pin_waiters{0};
  // The text every item throws from the failure on; empty while there is none.
  std::string failure;
};

// Records that lie whole where the read-ahead or a unit holds them, dealt out one per call to
// whichever thread asks next. The taker that finds them after its own record publishes a run of
// them under the stream lock, pinning their buffer once per record; any reader then claims the
// next one with one atomic step, without the lock. Nothing is kept for a thread between its
// calls: a thread that stops, pauses or ends strands nothing, and a reposition withdraws what is
// left. The taker claims from the run before it takes anything after it, so records are still
// dealt out in file order. Published and withdrawn under the stream mutex only.
struct alignas(64) dealer {
  static constexpr uint32_t k_records = 4;
  struct record {
    const char* data;  // its size word
    int32_t size;
    int64_t start;   // the position it reports: its offset, or its block
    int64_t offset;  // its offset in that block
    int status;      // the status bits in force for it
    std::atomic<int>* pins;
  };

  // Claims the next record of the run into `r`; false once the run is used up.
  bool claim(record& r) {
    uint64_t s = m_state.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t count = uint32_t(s & 0xffff), next = uint32_t(s >> 16 & 0xffff);
      if (next >= count) return false;
      // Read before the claim: the run cannot be replaced until its last record is claimed, so
      // a claim that succeeds has read this run's record.
      const slot& sl = m_slots[next];
      r.data = sl.data.load(std::memory_order_relaxed);
      r.size = sl.size.load(std::memory_order_relaxed);
      r.start = sl.start.load(std::memory_order_relaxed);
      r.offset = sl.offset.load(std::memory_order_relaxed);
      r.status = m_status.load(std::memory_order_relaxed);
      r.pins = m_pins.load(std::memory_order_relaxed);
      if (m_state.compare_exchange_weak(s, s + (uint64_t(1) << 16), std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return true;
    }
  }
  // Under the mutex, with the run used up: publishes `count` records lying in the buffer whose
  // pins are `pins`, one pin each already taken.
  void publish(const record* records, uint32_t count, int status, std::atomic<int>* pins) {
    for (uint32_t i = 0; i < count; ++i) {
      m_slots[i].data.store(records[i].data, std::memory_order_relaxed);
      m_slots[i].size.store(records[i].size, std::memory_order_relaxed);
      m_slots[i].start.store(records[i].start, std::memory_order_relaxed);
      m_slots[i].offset.store(records[i].offset, std::memory_order_relaxed);
    }
    m_status.store(status, std::memory_order_relaxed);
    m_pins.store(pins, std::memory_order_relaxed);
    m_state.store(next_generation() | count, std::memory_order_release);
    published += count;
  }
  // Under the mutex: ends the run; the number of records nobody claimed, their buffer's pins
  // and the position the first of them reports.
  int withdraw(std::atomic<int>*& pins, int64_t& first) {
    const uint64_t s = m_state.exchange(next_generation(), std::memory_order_acq_rel);
    const uint32_t count = uint32_t(s & 0xffff), next = uint32_t(s >> 16 & 0xffff);
    pins = m_pins.load(std::memory_order_relaxed);
    if (next >= count) return 0;
    first = m_slots[next].start.load(std::memory_order_relaxed);
    return int(count - next);
  }

  uint64_t published = 0;  // records, under the mutex

 private:
  struct slot {
    std::atomic<const char*> data{nullptr};
    std::atomic<int32_t> size{0};
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> offset{0};
  };
  // Under the mutex, the only writer of the generation.
  uint64_t next_generation() const {
    return ((m_state.load(std::memory_order_relaxed) >> 32) + 1) << 32;
  }

  // The generation (above bit 32), the records claimed (bits 16 to 31) and their count.
  std::atomic<uint64_t> m_state{0};
  std::atomic<int> m_status{0};
  std::atomic<std::atomic<int>*> m_pins{nullptr};
  slot m_slots[k_records];
};

}  // namespace detail
}  // namespace vorn_s

#endif  // VORN_S_HAND_OUT_HPP
