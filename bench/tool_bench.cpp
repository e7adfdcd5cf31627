// Whole-process cost of nimbstat, each case beside its yardstick in the same
// run:
// - one status query, `nimbstat --checkalive --type=mds` against the
//   wire-protocol test peer on loopback, beside `etcdctl endpoint health`
//   against a one-member etcd on loopback;
// - `nimbstat --version`, beside a C++ program that prints one line
//   (bench/print_line.cpp).
// Each iteration starts the program, waits for it and checks its exit code;
// the wall time per run is the benchmark time (compare the medians), and
// peak_rss_kb is the largest resident set of the runs (ru_maxrss of the
// child, from wait4). The kernel counts the spawning process's resident set
// up to the exec too (posix_spawn shares it), so a figure at the size of this
// program says only "no larger"; bench/tool_hyperfine.sh measures it through
// GNU time, which is smaller.
// With NIMBSTAT_BASELINE naming another nimbstat (an earlier build), both
// nimbstat cases run for it too, as *_Baseline, so that two builds are
// compared in one run; --benchmark_enable_random_interleaving=true mixes the
// repetitions of all cases, which evens out a changing machine load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_etcd.h"
#include "testing/etcd_fixture.h"
#include "testing/wire_peer.h"

extern char** environ;

namespace {

// Runs the program with its output discarded; returns the exit code (-1
// when it did not exit normally) and adds its peak RSS in KiB to `rss_kb`.
int RunOnce(std::vector<std::string> args, long* rss_kb) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *rss_kb = std::max(*rss_kb, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunProgram(benchmark::State& state, std::vector<std::string> const& args) {
  long rss_kb = 0;
  for (auto _ : state) {
    if (RunOnce(args, &rss_kb) != 0) {
      state.SkipWithError(("failed: " + args[0]).c_str());
      break;
    }
  }
  state.counters["peak_rss_kb"] = static_cast<double>(rss_kb);
}

WirePeer& Peer() {
  static WirePeer peer;
  return peer;
}

void CheckAlive(benchmark::State& state, const char* nimbstat) {
  RunProgram(state, {nimbstat, "--checkalive", "--ip=127.0.0.1", "--type=mds",
                     "--port=" + std::to_string(Peer().port())});
}

void Version(benchmark::State& state, const char* nimbstat) {
  RunProgram(state, {nimbstat, "--version"});
}

void BM_NimbstatCheckAlive(benchmark::State& state) { CheckAlive(state, NIMBSTAT_PATH); }

void BM_NimbstatVersion(benchmark::State& state) { Version(state, NIMBSTAT_PATH); }

void BM_PrintOneLine(benchmark::State& state) { RunProgram(state, {PRINT_LINE_PATH}); }

void BM_EtcdctlEndpointHealth(benchmark::State& state) {
  RunProgram(state, {"etcdctl", "--endpoints=" + BenchEtcd().ClientUrl(0), "endpoint", "health"});
}

BENCHMARK(BM_NimbstatCheckAlive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EtcdctlEndpointHealth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_NimbstatVersion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PrintOneLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The nimbstat cases once more for the build named by NIMBSTAT_BASELINE.
const bool kBaselineRegistered = [] {
  static const char* baseline = std::getenv("NIMBSTAT_BASELINE");
  if (baseline == nullptr || *baseline == '\0') return false;
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_NimbstatCheckAlive_Baseline",
                                     [](benchmark::State& s) { CheckAlive(s, baseline); }),
        benchmark::RegisterBenchmark("BM_NimbstatVersion_Baseline",
                                     [](benchmark::State& s) { Version(s, baseline); })}) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(30)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  return true;
}();

}  // namespace
