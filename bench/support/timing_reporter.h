// A console reporter that also keeps each benchmark's adjusted real time,
// so that a program can print ratios against its peers after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class TimingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // A fixed iteration count adds "/iterations:N" to the name.
      std::string name = r.benchmark_name();
      const size_t fixed = name.find("/iterations:");
      if (fixed != std::string::npos) name.erase(fixed);
      if (r.iterations > 0) times_[name] = r.GetAdjustedRealTime();
    }
  }
  // The time of one iteration of a benchmark run (0 when it did not run).
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};
