/*
 * Builds an order-independent name for a duplicate group and passes queue items between threads. A
 * producer calls put, a consumer calls get; both touch the item list only under the shared mutex,
 * and items leave in the order they arrived.
 */
#include "matcher.h"

#include "scanner.h"

#include <algorithm>
#include <stdexcept>

// Sorting first makes the key independent of member order: files b and a give "a|b", as do a and
// b.
std::string DupGroup::group_key() const {
  std::vector<std::string_view> paths;
  for (const FileInfo* f : files) paths.push_back(f->rel_path);
  std::sort(paths.begin(), paths.end());
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) key += '|';
    key += paths[i];
  }
  return key;
}

void GroupQueue::put(QueueItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken reader need not wait for it.
  ready_.notify_one();
}

std::optional<QueueItem> GroupQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and items queued before the wait began; a queue still
  // empty at the timeout gives no value.
  if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  QueueItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void build_dup_groups_streaming(const std::vector<FileInfo*>&, GroupQueue& result_queue, bool, std::int64_t,
                                const ProgressCallback&, HashCache*, const PhaseCallback&) {
  result_queue.put(QueueItem{std::nullopt, std::string("grouping: not written yet")});
}

std::vector<DupGroup> build_dup_groups(const std::vector<FileInfo*>&, bool, std::int64_t, const ProgressCallback&,
                                       HashCache*) {
  throw std::logic_error("build_dup_groups: not written yet");
}
