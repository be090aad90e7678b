// The console reporter of the benchmarks that run beside a reference: it keeps the best real time per
// iteration of each benchmark ("name", or "name/args" for one with arguments) for the ratios a
// benchmark's main prints after the run.
#ifndef TVK_BENCH_RATIO_REPORTER_H
#define TVK_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
	std::map<std::string, double> best;

	ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular)
	{
	}

	void ReportRuns(const std::vector<Run> &reports) override
	{
		for (const Run &run : reports)
		{
			if (Run::RT_Iteration != run.run_type || run.error_occurred)
				continue;

			const std::string name =
					run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
			const double t = run.GetAdjustedRealTime();
			auto it = best.find(name);

			if (best.end() == it || t < it->second)
				best[name] = t;
		}

		ConsoleReporter::ReportRuns(reports);
	}
};

#endif
