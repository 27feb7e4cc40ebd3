// What the benchmark programs that report medians of interleaved
// repetitions share: the reporter that collects every repetition's figure,
// the default flags that make the repetitions interleave, and the private
// directory the run's tables live in.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace Bench {

// Collects the nanoseconds per iteration of every repetition while the
// console reporter prints the usual table; the summary after the run takes
// each benchmark's median. A benchmark's name is taken without the
// "/min_time:", "/iterations:", "/repeats:", "/manual_time" and
// "/real_time" parts Google Benchmark adds.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> ns;
  std::map<std::string, std::vector<double>> cpuNs;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters;

  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      std::string const name = baseName(run.run_name.str());
      ns[name].push_back(run.real_accumulated_time * 1e9 / double(run.iterations));
      cpuNs[name].push_back(run.cpu_accumulated_time * 1e9 / double(run.iterations));
      for (auto const& [counter, value] : run.counters) counters[name][counter].push_back(value.value);
    }
  }
  // The median ns per iteration of `name`, or -1 when it did not run.
  double median(std::string const& name) const {
    auto it = ns.find(name);
    return it == ns.end() ? -1.0 : medianOf(it->second);
  }
  // The median CPU ns per iteration of `name` (the process's CPU time, which
  // leaves out the time other processes held its core), or -1.
  double medianCpu(std::string const& name) const {
    auto it = cpuNs.find(name);
    return it == cpuNs.end() ? -1.0 : medianOf(it->second);
  }
  // The median of a user counter of `name`, or -1.
  double counter(std::string const& name, std::string const& which) const {
    auto it = counters.find(name);
    if (it == counters.end()) return -1.0;
    auto c = it->second.find(which);
    return c == it->second.end() ? -1.0 : medianOf(c->second);
  }

  static double medianOf(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  static std::string baseName(std::string name) {
    for (char const* part : {"/min_time", "/iterations", "/repeats", "/manual_time", "/real_time"}) {
      auto at = name.find(part);
      if (at != std::string::npos) name = name.substr(0, at);
    }
    return name;
  }
};

// An allocator whose blocks of 2 MiB or more are anonymous mappings that
// ask for transparent huge pages, as the shadow's own private blocks do
// (Mem::Local): the peers built with it pay page faults and TLB misses as
// the shadow does.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t HUGE_BYTES = size_t(2) << 20;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(HugePageAllocator<U> const&) {}

  T* allocate(size_t n) {
    size_t const bytes = n * sizeof(T);
    if (bytes < HUGE_BYTES) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    size_t const bytes = n * sizeof(T);
    if (bytes < HUGE_BYTES) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <typename U>
  bool operator==(HugePageAllocator<U> const&) const {
    return true;
  }
};

// Initialises Google Benchmark with `defaults` before the command line's
// own flags, which come later and win. False (reported) when an argument
// is not a flag Google Benchmark knows.
inline bool initializeWithDefaults(int argc, char** argv, std::vector<std::string> defaults) {
  std::vector<char*> args{argv[0]};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// A fresh directory for this run's tables: under QUIPU_SHM_DIR when it is
// set (so a run can put the tables on a tmpfs of its choice, a huge-page one
// for instance), else under /dev/shm, else under /tmp. The caller removes
// it.
inline std::string tableDirectory(char const* what) {
  char const* env = std::getenv("QUIPU_SHM_DIR");
  std::string parent = env != nullptr && *env != '\0'             ? std::string(env)
                       : std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                                   : std::string("/tmp");
  std::filesystem::create_directories(parent);
  std::string pattern = parent + "/" + what + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* made = ::mkdtemp(buffer.data());
  if (made == nullptr) std::abort();
  return made;
}

}  // namespace Bench
