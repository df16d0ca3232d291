// Runs a program as the benches measure it: from a small process of its own
// (the bench started again with "--enfant"), its output thrown away, and
// reports its wall time, its own peak memory and its processor time. A child
// forked straight from a bench would report the bench's pages as its peak.
#pragma once

#include <string>
#include <vector>

namespace vorlane::bench {

struct Measured {
    double seconds = 0;
    long max_rss_kib = 0;
    double cpu_seconds = 0;  // user and system time of the program alone
};

// Called first in main(): sets *is_child when this process is the small
// process, and then gives its exit status.
int measured_child_main(int argc, char** argv, bool* is_child);

// Runs argv through the small process, in this process's environment with
// the "NAME=value" entries of `extra_env` set over it (they replace the
// caller's values); exits the bench, naming the program, when it fails.
Measured measure(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

double median(std::vector<double> values);

// Removes `folder` (and all it holds) when the bench exits, whether it ends
// or stops on a measured program's failure.
void remove_at_exit(const std::string& folder);

}  // namespace vorlane::bench
