// Numbers keys in order of first appearance. The grouping engine buckets up
// to millions of records several times over; an open-addressing table of
// key numbers costs one probe and no allocation per record, where a
// node-based map allocates for each. Internal to matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace matcher_index {

// Spreads the bits of a hash: integer keys hash to themselves, which a
// power-of-two table would otherwise send to a few neighbouring slots.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <class T>
std::uint64_t hash_of(const T& value) {
  return mix(std::hash<T>{}(value));
}

// Keys are kept by value: numbers, pointers, or views of text that
// outlives the index.
template <class Key>
class FirstSeenIndex {
 public:
  // Sized for `expected` keys; more still work.
  explicit FirstSeenIndex(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, 0);
    keys_.reserve(expected);
  }

  // The key's number: 0 for the first key seen, 1 for the next new one...
  std::uint32_t id(const Key& key) { return id(key, hash_of(key)); }
  // The same, with h = hash_of(key) already known.
  std::uint32_t id(const Key& key, std::uint64_t h) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::size_t slot = find(key, h);
    if (slots_[slot] == 0) {
      keys_.push_back(key);
      slots_[slot] = pack(keys_.size() - 1, h);
    }
    return static_cast<std::uint32_t>(slots_[slot]) - 1;
  }

  // Asks the processor to fetch the slot where a key of hash h starts its
  // search. With large tables the search is one cache miss per key; calling
  // this a few keys ahead overlaps those misses.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The number of a key seen before, or no value.
  std::optional<std::uint32_t> find_id(const Key& key) const {
    const std::size_t slot = find(key, hash_of(key));
    if (slots_[slot] == 0) return std::nullopt;
    return static_cast<std::uint32_t>(number_in(slots_[slot]));
  }

  std::size_t size() const { return keys_.size(); }

 private:
  static constexpr std::uint64_t HIGH = 0xffffffff00000000ULL;

  // A slot holds the key number + 1 in its low half (0: free) and the high
  // half of the key's hash, so most mismatches never touch the key itself.
  static std::uint64_t pack(std::size_t number, std::uint64_t h) {
    return (h & HIGH) | static_cast<std::uint32_t>(number + 1);
  }
  static std::size_t number_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

  std::size_t find(const Key& key, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = h & mask;
    while (slots_[slot] != 0) {
      if ((slots_[slot] & HIGH) == (h & HIGH) && keys_[number_in(slots_[slot])] == key) break;
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  void grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t entry : old) {
      if (entry == 0) continue;
      // Only the hash's high half is kept; the low half picks the slot.
      std::size_t slot = hash_of(keys_[number_in(entry)]) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = entry;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::vector<Key> keys_;
};

// How many keys ahead callers prefetch.
inline constexpr std::size_t PREFETCH_DISTANCE = 8;

}  // namespace matcher_index
