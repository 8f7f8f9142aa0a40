#include "log_target.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <unordered_map>

namespace qrt_common {

namespace {

struct Registry {
    std::mutex mutex;
    LoggerFactory factory;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    auto& r = registry();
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
