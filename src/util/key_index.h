// The program's one kind of hash table: open addressing over a flat table
// of positions. The grouping engine buckets up to millions of records
// several times over and the content-hash cache loads a million keys at
// every start; a node-based map costs an allocation and one more cache miss
// per key, which at that scale is most of the time. Here a key costs one
// probe, usually in one cache line, and no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace key_index {

// Spreads the bits of a hash: integer keys hash to themselves, which a
// power-of-two table would otherwise send to a few neighbouring slots.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash every index here is built on; `h` arguments below are this.
template <class T>
std::uint64_t hash_of(const T& value) {
  return mix(std::hash<T>{}(value));
}

// How many keys ahead callers prefetch.
inline constexpr std::size_t PREFETCH_DISTANCE = 8;

// Positions of keys the caller keeps in a sequence of its own: `key_at(pos)`
// gives the key at a position. The table is kept at most half full.
class PositionIndex {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // The position of `key`, or NONE.
  template <class Key, class KeyAt>
  std::size_t find(const Key& key, std::uint64_t h, const KeyAt& key_at) const {
    if (slots_.empty()) return NONE;
    const std::uint64_t slot = slots_[slot_for(key, h, key_at)];
    return slot == 0 ? NONE : position_in(slot);
  }

  // Indexes position `pos` under `key`, unless an equal key is indexed
  // already; returns the position the key stands for.
  template <class Key, class KeyAt>
  std::size_t insert(const Key& key, std::uint64_t h, std::size_t pos, const KeyAt& key_at) {
    if (2 * (count_ + 1) > slots_.size()) reserve(2 * (count_ + 1), key_at);
    const std::size_t slot = slot_for(key, h, key_at);
    if (slots_[slot] != 0) return position_in(slots_[slot]);
    slots_[slot] = pack(pos, h);
    ++count_;
    return pos;
  }

  // Makes room for `count` keys, re-placing those indexed.
  template <class KeyAt>
  void reserve(std::size_t count, const KeyAt& key_at) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity <= slots_.size()) return;
    std::vector<std::uint64_t> old(capacity, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint64_t entry : old) {
      if (entry == 0) continue;
      // Only the hash's high half is kept; the low half picks the slot.
      std::size_t slot = hash_of(key_at(position_in(entry))) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = entry;
    }
  }

  // Asks the processor to fetch the slot where a key of hash h starts its
  // search. With large tables the search is one cache miss per key; calling
  // this a few keys ahead overlaps those misses.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

  std::size_t size() const { return count_; }

  // Empties the index and gives its memory back.
  void clear() {
    std::vector<std::uint64_t>().swap(slots_);
    count_ = 0;
  }

 private:
  static constexpr std::uint64_t HIGH = 0xffffffff00000000ULL;

  // A slot holds the position + 1 in its low half (0: free) and the high
  // half of the key's hash, so most mismatches never touch the key itself.
  static std::uint64_t pack(std::size_t pos, std::uint64_t h) {
    return (h & HIGH) | static_cast<std::uint32_t>(pos + 1);
  }
  static std::size_t position_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - 1; }

  // The slot holding `key`, or the free slot where it would go.
  template <class Key, class KeyAt>
  std::size_t slot_for(const Key& key, std::uint64_t h, const KeyAt& key_at) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = h & mask;
    while (slots_[slot] != 0) {
      if ((slots_[slot] & HIGH) == (h & HIGH) && key_at(position_in(slots_[slot])) == key) break;
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// Numbers keys in order of first appearance. Keys are kept by value:
// numbers, pointers, or views of text that outlives the index.
template <class Key>
class FirstSeenIndex {
 public:
  // Sized for `expected` keys; more still work.
  explicit FirstSeenIndex(std::size_t expected) {
    positions_.reserve(expected, key_at());
    keys_.reserve(expected);
  }

  // The key's number: 0 for the first key seen, 1 for the next new one...
  std::uint32_t id(const Key& key) { return id(key, hash_of(key)); }
  // The same, with h = hash_of(key) already known.
  std::uint32_t id(const Key& key, std::uint64_t h) {
    const std::size_t pos = positions_.insert(key, h, keys_.size(), key_at());
    if (pos == keys_.size()) keys_.push_back(key);
    return static_cast<std::uint32_t>(pos);
  }

  void prefetch(std::uint64_t h) const { positions_.prefetch(h); }

  // The number of a key seen before, or no value.
  std::optional<std::uint32_t> find_id(const Key& key) const {
    const std::size_t pos = positions_.find(key, hash_of(key), key_at());
    if (pos == PositionIndex::NONE) return std::nullopt;
    return static_cast<std::uint32_t>(pos);
  }

  std::size_t size() const { return keys_.size(); }

 private:
  auto key_at() const {
    return [this](std::size_t pos) -> const Key& { return keys_[pos]; };
  }

  PositionIndex positions_;
  std::vector<Key> keys_;
};

}  // namespace key_index
