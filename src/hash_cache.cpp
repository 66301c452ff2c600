#include "hash_cache.h"

#include "scanner.h"

HashCache::HashCache(const std::filesystem::path& root) : _path(root / HASH_CACHE_FILENAME) {}

std::optional<std::string> HashCache::get(std::string_view, std::int64_t, double) const { return std::nullopt; }
void HashCache::put(std::string_view, std::int64_t, double, std::string_view) { ++_dirty_since_save; }
void HashCache::save_if_needed() {}
void HashCache::save() {}
