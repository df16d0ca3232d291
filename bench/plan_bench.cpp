// Validating a large hostile Work Plan: 4,000 tasks under 8,000 bad
// plan-wide paths, whose problems are told once (not once per task).
#include <benchmark/benchmark.h>

#include <string>

#include "workplan/format.hpp"
#include "workplan/validate.hpp"

namespace {

using namespace vorlane;

void BM_ValidateBigPlanWithBadPlanWidePaths(benchmark::State& state) {
    std::string text = "version = \"1\"\nmission = \"grand plan\"\ngate = [\"cargo test\"]\nallowed_paths = [";
    for (int i = 0; i < 8000; ++i) text += (i ? ",\"/abs/p" : "\"/abs/p") + std::to_string(i) + "\"";
    text += "]\n";
    for (int i = 0; i < 4000; ++i) text += "[[tasks]]\nid = \"t" + std::to_string(i) + "\"\nagent = \"codex\"\n";
    for (auto _ : state) {
        const workplan::WorkPlan plan = workplan::parse(text);
        benchmark::DoNotOptimize(workplan::validate(plan));
    }
}
BENCHMARK(BM_ValidateBigPlanWithBadPlanWidePaths)->Unit(benchmark::kMillisecond);

}  // namespace
