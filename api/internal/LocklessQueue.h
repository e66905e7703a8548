// A fixed ring for one producer thread and one consumer thread, without a lock.
//
// Contracts:
// - push is called from one thread only and pop (and awaitItem) from one other thread only;
//   push never waits, pop never waits, awaitItem waits for the producer.
// - The ring holds at most capacity - 1 items: a push into a full ring fails and leaves the
//   value with the caller.
// - The producer fills a slot before it publishes writeIndex; the consumer advances readIndex
//   before it moves the slot out, and the producer never writes the slot at readIndex (that is
//   the full condition), so the slot being moved out is never written meanwhile.
// - pop moves the item out of its slot, so the ring keeps nothing an item owned (a callback's
//   captured state, for instance) once the item has been taken.
// - A consumer with nothing to do sleeps in awaitItem instead of polling: a push wakes it (the
//   producer pays a system call only when the consumer sleeps), and so does wakeConsumer, which
//   any thread may call to make it look at its own stop condition.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Tarnwick {

template <class T>
class LocklessQueue_SPSC {
 public:
  explicit LocklessQueue_SPSC(uint32_t slotCount)
      : capacity(static_cast<uint16_t>(slotCount)), slots(std::make_unique<T[]>(this->capacity)) {}
  LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
  LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

  // False when full; the value is then not taken.
  bool push(T&& value) {
    const uint16_t next = _increment(writeIndex.load());
    if (next == readIndex.load()) return false;
    slots[next] = std::move(value);
    writeIndex.store(next);
    // After the publication (both sequentially consistent): a consumer that went to sleep
    // before it is seen here, and one that goes later sees the item before it sleeps.
    if (consumerAsleep.load()) wakeConsumer();
    return true;
  }
  bool push(const T& value) {
    T copy = value;
    return push(std::move(copy));
  }

  // False when empty.
  bool pop(T* out) {
    const uint16_t read = readIndex.load();
    if (read == writeIndex.load()) return false;
    const uint16_t next = _increment(read);
    readIndex.store(next);
    *out = std::move(slots[next]);
    slots[next] = T();
    return true;
  }

  // The consumer's sleep: returns once the ring holds an item, or once stop() holds (it is
  // looked at before sleeping and after every wake-up, so whoever makes it true calls
  // wakeConsumer afterwards). It may also return without either after a wake-up meant for an
  // earlier sleep; the caller looks again.
  template <class Stop>
  void awaitItem(const Stop& stop) {
    const uint32_t seen = wakeups.load();
    consumerAsleep.store(true);
    if (readIndex.load() == writeIndex.load() && !stop()) wakeups.wait(seen);
    consumerAsleep.store(false);
  }

  // Wakes a consumer sleeping in awaitItem (from any thread).
  void wakeConsumer() {
    wakeups.fetch_add(1);
    wakeups.notify_all();
  }

  uint16_t getCapacity() const { return capacity; }

 private:
  uint16_t _increment(uint16_t i) const { return static_cast<uint16_t>(i + 1u < capacity ? i + 1u : 0u); }

  const uint16_t capacity;
  std::unique_ptr<T[]> slots;
  std::atomic<uint16_t> writeIndex{0};  // the slot last written
  std::atomic<uint16_t> readIndex{0};   // the slot last read
  std::atomic<bool> consumerAsleep{false};
  std::atomic<uint32_t> wakeups{0};  // counts wake-ups; the sleeping consumer waits for a change
};

}  // namespace Tarnwick
