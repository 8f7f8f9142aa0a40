// A map whose entries count as absent once they are `ttl` whole seconds
// old. A hit does not renew an entry; an expired entry is removed by the
// lookup that finds it, and nothing else sweeps or bounds the map (its keys
// are the store's few option names and subnet tables).
//
// Thread-safe: one lock, held only for a lookup or a store, never while
// the caller waits on anything else.
#pragma once

#include "base/lock.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kalvero_server {

template <class V>
class TimedCache {
public:
    explicit TimedCache(std::uint64_t ttl_seconds) : ttl_seconds_(ttl_seconds) {}

    std::optional<V> get(const std::string& key) {
        std::unique_lock hold(lock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - found->second.stored);
        if (static_cast<std::uint64_t>(age.count()) < ttl_seconds_) return found->second.value;
        entries_.erase(found);
        return std::nullopt;
    }

    void put(std::string key, V value) {
        std::unique_lock hold(lock_);
        entries_.insert_or_assign(std::move(key), Entry{std::move(value), clock::now()});
    }

private:
    using clock = std::chrono::steady_clock;
    struct Entry {
        V value;
        clock::time_point stored;
    };

    const std::uint64_t ttl_seconds_;
    RwLock lock_;  // guards entries_
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kalvero_server
