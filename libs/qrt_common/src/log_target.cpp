#include "log_target.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qrt_common {

namespace {

struct Registry {
    // Shared for the lookups that every event does, exclusive to add one.
    std::shared_mutex mutex;
    LoggerFactory factory;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: detached threads may still log while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    auto& r = registry();
    {
        std::shared_lock lookup(r.mutex);
        auto it = r.loggers.find(target);
        if (it != r.loggers.end()) return it->second;
    }
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    std::shared_ptr<spdlog::logger> made;
    if (r.factory) {
        made = r.factory(target);
    } else if (auto known = spdlog::get(target)) {
        made = known;
    } else {
        // Registered, so that a log set up later finds it and gives it its
        // outputs even where a caller has kept it.
        made = spdlog::default_logger()->clone(target);
        try {
            spdlog::register_logger(made);
        } catch (const spdlog::spdlog_ex&) {
            // Registered meanwhile under the same name by someone else.
        }
    }
    r.loggers.emplace(target, made);
    return made;
}

void set_logger_factory(LoggerFactory factory) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.factory = std::move(factory);
    r.loggers.clear();
}

}  // namespace qrt_common
