#include "options/processors.h"

#include "base/whole_file.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace kalvero_server {
namespace {

// Affinity masks larger than this many processors are not expected.
constexpr int max_affinity_processors = 8192;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<long long> to_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path.string());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

enum class Version { V1, V2 };

// Where the process's group of the CPU controller lies in the file system.
struct GroupLocation {
    Version version;
    std::filesystem::path mount_point;  // top of the hierarchy
    std::filesystem::path directory;    // the process's own group
};

std::optional<GroupLocation> locate_group(std::string_view proc_self_cgroup,
                                          std::string_view mountinfo,
                                          const std::filesystem::path& root) {
    std::optional<std::string_view> v2_path;
    std::optional<std::string_view> v1_path;
    for (std::string_view line : split(proc_self_cgroup, '\n')) {
        auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) v2_path = path;
        if (contains(split(fields[1], ','), "cpu")) v1_path = path;
    }
    for (std::string_view line : split(mountinfo, '\n')) {
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view mount_root = fields[3];
        const std::string_view mount_point = fields[4];
        const std::string_view type = dash[1];
        const std::string_view super_options = dash[3];
        std::optional<std::string_view> group;
        Version version;
        if (type == "cgroup2" && v2_path && !v1_path) {
            group = v2_path;
            version = Version::V2;
        } else if (type == "cgroup" && v1_path && contains(split(super_options, ','), "cpu")) {
            group = v1_path;
            version = Version::V1;
        } else {
            continue;
        }
        std::string_view relative = *group;
        if (mount_root != "/" && relative.starts_with(mount_root)) {
            relative.remove_prefix(mount_root.size());
        }
        const std::filesystem::path top =
            root / std::filesystem::path(mount_point).relative_path();
        // Appending an empty path would leave a trailing separator behind.
        const std::filesystem::path below = std::filesystem::path(relative).relative_path();
        return GroupLocation{version, top, below.empty() ? top : top / below};
    }
    return std::nullopt;
}

// The quota of one group, in whole processors rounded up.
std::optional<std::size_t> group_limit(const GroupLocation& where,
                                       const std::filesystem::path& directory) {
    long long quota = -1;
    long long period = 0;
    if (where.version == Version::V2) {
        auto text = file_text(directory / "cpu.max");
        if (!text) return std::nullopt;
        auto parts = split(*text, ' ');
        if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
        quota = to_number(parts[0]).value_or(-1);
        period = to_number(parts[1]).value_or(0);
    } else {
        auto quota_text = file_text(directory / "cpu.cfs_quota_us");
        auto period_text = file_text(directory / "cpu.cfs_period_us");
        if (!quota_text || !period_text) return std::nullopt;
        quota = to_number(*quota_text).value_or(-1);
        period = to_number(*period_text).value_or(0);
    }
    if (quota <= 0 || period <= 0) return std::nullopt;
    const auto processors = static_cast<std::size_t>((quota + period - 1) / period);
    return std::max<std::size_t>(processors, 1);
}

std::size_t affinity_processors() {
    cpu_set_t* set = CPU_ALLOC(max_affinity_processors);
    if (set != nullptr) {
        const std::size_t size = CPU_ALLOC_SIZE(max_affinity_processors);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (count > 0) return static_cast<std::size_t>(count);
        } else {
            CPU_FREE(set);
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            std::string_view mountinfo,
                                            const std::filesystem::path& root) {
    auto where = locate_group(proc_self_cgroup, mountinfo, root);
    if (!where) return std::nullopt;
    // A parent's quota bounds every group under it, so walk up to the top.
    std::optional<std::size_t> tightest;
    std::filesystem::path directory = where->directory;
    for (;;) {
        if (auto limit = group_limit(*where, directory)) {
            tightest = tightest ? std::min(*tightest, *limit) : *limit;
        }
        if (directory == where->mount_point || !directory.has_relative_path() ||
            directory.parent_path() == directory) {
            break;
        }
        directory = directory.parent_path();
    }
    return tightest;
}

std::size_t available_processors() {
    static const std::size_t count = [] {
        std::size_t processors = affinity_processors();
        auto cgroup = file_text("/proc/self/cgroup");
        auto mountinfo = file_text("/proc/self/mountinfo");
        if (cgroup && mountinfo) {
            if (auto limit = cgroup_cpu_limit(*cgroup, *mountinfo, "/")) {
                processors = std::min(processors, *limit);
            }
        }
        return std::max<std::size_t>(processors, 1);
    }();
    return count;
}

}  // namespace kalvero_server
