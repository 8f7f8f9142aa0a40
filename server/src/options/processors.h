// How many processors this process may use: its CPU affinity mask, capped
// by a CPU quota of its control group. A container given 1.5 CPUs on a
// large host should not start a worker per host processor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kalvero_server {

// Computed once per process; at least 1.
std::size_t available_processors();

// The tightest CPU quota over the process's control group and its
// ancestors, rounded up to whole processors (at least 1); nothing when no
// quota is set. `proc_self_cgroup` and `mountinfo` are the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `root` is put before every
// mount point (empty for the real system). Handles cgroup v2 (cpu.max) and
// v1 (cpu.cfs_quota_us, cpu.cfs_period_us).
std::optional<std::size_t> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                            std::string_view mountinfo,
                                            const std::filesystem::path& root);

}  // namespace kalvero_server
