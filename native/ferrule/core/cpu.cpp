// CPU count of the process and the LiteRT thread rule.
#include "cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>


namespace ferrule {

namespace {

// Reads the whole file in binary mode; returns false if it cannot be opened or the read fails, and
// leaves out unchanged then.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  out = ss.str();
  return true;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Trims whitespace at both ends; an all-space string gives "".
std::string strip(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Splits on runs of whitespace, so "50000 100000\n" gives the two fields "50000" and "100000".
std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream ss(s);
  std::string tok;
  while (ss >> tok) out.push_back(tok);
  return out;
}

// Integer text as CPython's int() reads it: optional sign, decimal digits, single
// underscores between digits. Returns false for anything else.
bool parse_int(const std::string& text, double& value) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  // Accumulated in a double, so a very long digit run loses precision instead of overflowing;
  // "1_000" gives 1000, while "1__0", "_1", "1_" and a bare sign are refused.
  double v = 0;
  bool prev_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      v = v * 10 + (c - '0');
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      prev_digit = false;
    } else {
      return false;
    }
  }
  value = neg ? -v : v;
  return true;
}

// Takes the cgroup v2 line, so "0::/a/b/" gives "/a/b" and "0::/" gives "", the root itself; an
// unreadable file or no such line also gives "".
std::string group_path(const std::string& proc_cgroup) {
  std::ifstream f(proc_cgroup);
  if (!f) return "";
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("0::", 0) == 0) {
      std::string p = strip(line).substr(3);
      while (!p.empty() && p.back() == '/') p.pop_back();
      return p;
    }
  }
  return "";
}

}  // namespace

CpuSources real_cpu_sources() {
  CpuSources s;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) s.machine = n;
  // Sized for machines with more processors than a fixed cpu_set_t holds.
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      s.affinity = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
    // EINVAL means the set is too small for the kernel's mask, so the loop doubles it; any other
    // error leaves affinity unset.
    if (errno != EINVAL) break;
  }
  return s;
}

long effective_cpu_count(const CpuSources& src) {
  // Falls back to 8 when the system count is missing or not positive.
  long n = (src.machine && *src.machine > 0) ? *src.machine : 8;
  if (src.affinity) n = std::min(n, *src.affinity);

  std::optional<double> limit;
  bool seen = false;
  const std::string& root = src.cgroup_root;
  std::string dir = root + group_path(src.proc_cgroup);
  // Walks from the process's own group up to the root, keeping the smallest quota/period, so
  // "50000 100000" gives 0.5; "max 100000" marks the file as seen but sets no limit.
  while (true) {
    std::string text;
    if (read_file(dir + "/cpu.max", text)) {
      auto fields = split_ws(text);
      if (fields.size() >= 2) {
        seen = true;
        double quota = 0, period = 0;
        if (fields[0] != "max" && parse_int(fields[1], period) && period > 0 && parse_int(fields[0], quota)) {
          double lvl = quota / period;
          limit = limit ? std::min(*limit, lvl) : lvl;
        }
      }
    }
    // Stops after reading the root's own cpu.max.
    if (dir.size() <= root.size()) break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  // The cgroup v1 files are read only when no cpu.max had two fields; an unlimited quota of -1
  // fails quota > 0.
  if (!seen) {
    std::string qt, pt;
    double quota = 0, period = 0;
    if (read_file(root + "/cpu/cpu.cfs_quota_us", qt) && parse_int(strip(qt), quota) &&
        read_file(root + "/cpu/cpu.cfs_period_us", pt) && parse_int(strip(pt), period) && quota > 0 &&
        period > 0)
      limit = quota / period;
  }
  // Compared as a real number first: a limit at or above n never lowers it, and only a limit
  // below n (so within range) is rounded up to a whole count.
  if (limit && *limit > 0 && *limit < static_cast<double>(n))
    n = std::max(1L, static_cast<long>(std::ceil(*limit)));
  // With n = 8, a limit of 2.5 gives 3 and a limit of 0.5 gives 1.
  return std::max(1L, n);
}

// Counts with the live sources of this process.
long effective_cpu_count() { return effective_cpu_count(real_cpu_sources()); }

}  // namespace ferrule
