// Usable processor count (affinity and cgroup CPU bandwidth aware) and the interpreter
// thread rule.
#pragma once

#include <optional>
#include <string>

namespace ferrule {

// Where the processor count comes from. The real process reads the system count, its
// affinity set, "/proc/self/cgroup" and the files under "/sys/fs/cgroup".
struct CpuSources {
  std::optional<long> machine;   // system's logical processor count; nullopt/0 = unavailable
  std::optional<long> affinity;  // processors in the affinity set; nullopt = no affinity call
  std::string proc_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
};

CpuSources real_cpu_sources();
long effective_cpu_count(const CpuSources& src);
long effective_cpu_count();

}  // namespace ferrule
