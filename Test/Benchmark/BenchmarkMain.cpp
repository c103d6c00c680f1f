// Runs the benchmarks on the malloc pool, then pairs every loader row with
// the baseline row of the same size from the same run: throughput of both,
// their ratio, the time per node of the path operations and each family's
// O(N) fit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Benchmarks.h"
#include "MallocPool.h"

namespace Bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

bool IsBaseline(const Run &Row) {
  return Row.run_name.function_name.find(BASELINE_SEPARATOR) != std::string::npos;
}

double Counter(const Run &Row, const char *Name) {
  const auto Found = Row.counters.find(Name);
  return Found == Row.counters.end() ? 0 : Found->second.value;
}

// The console table as usual, and every finished row kept for the pairing:
// with repetitions, the median of each benchmark stands for it.
class PairingReporter : public benchmark::ConsoleReporter {
 public:
  PairingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &Reports) override {
    ConsoleReporter::ReportRuns(Reports);
    for (const Run &Row : Reports) {
      if (Row.error_occurred) {
        continue;
      }
      if (Row.report_big_o || Row.report_rms) {
        Fits.push_back(Row);
      } else if (Row.run_type == Run::RT_Iteration || Row.aggregate_name == "median") {
        Rows[Row.run_name.function_name + "/" + Row.run_name.args] = Row;
      }
    }
  }

  void PrintPairs() const {
    std::printf("\nLoader against the C library on the same bytes, same run, CPU time.\n"
                "Device path code: %s.\n"
                "ratio = loader throughput / baseline throughput; below 1 the loader is slower.\n\n",
                DEVICE_PATH_BUILD);
    std::printf("%-22s %10s %12s %12s %-9s %12s %7s %12s\n", "operation", "N", "bytes", "loader MB/s", "baseline",
                "MB/s", "ratio", "loader ns/node");
    for (const Run *Loader : InRunOrder()) {
      if (IsBaseline(*Loader)) {
        continue;
      }
      const Run *Baseline = BaselineOf(*Loader);
      const double LoaderRate = Counter(*Loader, "bytes_per_second");
      const double BaselineRate = Baseline != nullptr ? Counter(*Baseline, "bytes_per_second") : 0;
      const double PerNode = Counter(*Loader, PER_NODE_COUNTER);
      std::printf("%-22s %10s %12.0f %12.1f %-9s %12.1f %7.3f", Loader->run_name.function_name.c_str(),
                  Loader->run_name.args.c_str(), Counter(*Loader, BYTES_COUNTER), LoaderRate / 1e6,
                  Baseline != nullptr ? BaselineName(*Baseline).c_str() : "-", BaselineRate / 1e6,
                  BaselineRate > 0 ? LoaderRate / BaselineRate : 0);
      if (PerNode > 0) {
        std::printf(" %12.3f", PerNode * 1e9);
      }
      std::printf("\n");
    }
    std::printf("\nO(N) fit of each family over all its sizes: ns per node (paths) or per byte (copies),\n"
                "and the RMS deviation of the measurements from the fitted line.\n");
    for (const Run &Fit : Fits) {
      if (Fit.report_big_o) {
        std::printf("  %-30s %10.4f ns per N", Fit.run_name.function_name.c_str(), Fit.GetAdjustedCPUTime());
      } else {
        std::printf("   RMS %3.0f %%\n", Fit.GetAdjustedCPUTime() * 100);
      }
    }
  }

 private:
  std::vector<const Run *> InRunOrder() const {
    std::vector<const Run *> Ordered;
    for (const auto &Entry : Rows) {
      Ordered.push_back(&Entry.second);
    }
    std::sort(Ordered.begin(), Ordered.end(), [](const Run *A, const Run *B) {
      return std::make_pair(A->family_index, A->per_family_instance_index) <
             std::make_pair(B->family_index, B->per_family_instance_index);
    });
    return Ordered;
  }

  const Run *BaselineOf(const Run &Loader) const {
    const std::string Prefix = Loader.run_name.function_name + BASELINE_SEPARATOR;
    for (const auto &Entry : Rows) {
      const Run &Row = Entry.second;
      if (Row.run_name.args == Loader.run_name.args && Row.run_name.function_name.rfind(Prefix, 0) == 0) {
        return &Row;
      }
    }
    return nullptr;
  }

  static std::string BaselineName(const Run &Baseline) {
    const std::string &Name = Baseline.run_name.function_name;
    return Name.substr(Name.rfind(BASELINE_SEPARATOR) + 1);
  }

  std::map<std::string, Run> Rows;
  std::vector<Run> Fits;
};

}  // namespace
}  // namespace Bench

// The device path library is compiled into the benchmark without the launch
// code, which holds the loader's globals in the image.
LOADER_GLOBALS LoaderGlobals;

int main(int argc, char **argv) {
  // The default minimum time, given as the first flag so that one on the
  // command line overrides it; benchmark names stay free of it.
  std::string MinTime = "--benchmark_min_time=" + std::to_string(Bench::MIN_TIME);
  std::vector<char *> Arguments(argv, argv + argc);
  Arguments.insert(Arguments.begin() + 1, MinTime.data());
  int Count = static_cast<int>(Arguments.size());

  benchmark::AddCustomContext("device path code", DEVICE_PATH_BUILD);
  benchmark::Initialize(&Count, Arguments.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Arguments.data())) {
    return 1;
  }
  Bench::UseMallocPool();
  Bench::PairingReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  Reporter.PrintPairs();
  benchmark::Shutdown();
  return 0;
}
