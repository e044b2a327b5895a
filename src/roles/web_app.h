#pragma once
#include <string>
#include <vector>

namespace tovrane::roles {

// Runs the web application until it is stopped; returns the process exit status.
int run_web_app(const std::vector<std::string>& args);

}  // namespace tovrane::roles
