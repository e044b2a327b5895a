#pragma once
// The operators' trend diagnostic, a role of the one program:
//   tovrane --trends [subject] [-k terms...] [-r region] [-l limit] [-p names...] [-t seconds]
//                    [-c min] [--availability] [--register] [--export <file>]
// Without --export it prints the roster of the 40 extended candidates, runs the extended
// providers in parallel and prints the report with convergence hits. With --export it runs
// collect_trend_signals (the default order, or the -p names) with the data directory's trend
// cache and writes the signal batch to <file>.
#include <string>
#include <vector>

namespace tovrane::trends {

// args: the words after "--trends". Returns the exit status.
int trends_main(const std::vector<std::string>& args);

}  // namespace tovrane::trends
