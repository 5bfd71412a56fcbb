// Running benchmarks and printing, after the usual table, the ratio of each
// of our implementations to the bare library call it stands beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <span>
#include <string>
#include <vector>

namespace tendra::bench {

struct RatioPair {
  const char* ours;
  const char* reference;
  const char* goal;
};

// Which time a ratio compares: real time where the measured code runs
// threads of its own (the encoders), CPU time otherwise.
enum class RatioTime { Real, CPU };

// Console output plus the fastest repetition of every benchmark.
class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  explicit BestTimeReporter(RatioTime time) : time_(time) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      double t = time_ == RatioTime::Real ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      double ns = t * unitNs(r.time_unit);
      auto [it, fresh] = best.try_emplace(r.run_name.function_name, ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
  }
  std::map<std::string, double> best;

 private:
  RatioTime time_;
  static double unitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

// Runs the benchmarks; --no_ratios (a quick run whose times mean little)
// leaves the ratios out.
inline int RunWithRatios(int argc, char** argv, std::span<const RatioPair> pairs, RatioTime time = RatioTime::Real) {
  bool ratios = true;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no_ratios") {
      ratios = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BestTimeReporter reporter(time);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!ratios) return 0;
  fmt::print("\nratios (our time / reference time, fastest repetition, {}):\n",
             time == RatioTime::Real ? "real time" : "CPU");
  for (const auto& p : pairs) {
    auto a = reporter.best.find(p.ours), b = reporter.best.find(p.reference);
    if (a == reporter.best.end() || b == reporter.best.end() || b->second <= 0) continue;
    fmt::print("  {:<20} / {:<18} {:6.3f}   ({:.3f} ms / {:.3f} ms; goal {})\n", p.ours, p.reference,
               a->second / b->second, a->second / 1e6, b->second / 1e6, p.goal);
  }
  return 0;
}

}  // namespace tendra::bench
