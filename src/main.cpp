// The one Tovrane program. Its role is chosen on the command line:
//   tovrane                            web application (control panel, API, storefronts)
//   tovrane --worker                   drop worker
//   tovrane --worker --catalog <dir>   one-shot catalogue run of a folder
//   tovrane --trends [subject] [...]   trend provider diagnostic (see roles/trends_cli.h)
#include <cstdio>
#include <string>
#include <vector>

#include "roles/trends_cli.h"
#include "roles/web_app.h"
#include "roles/worker_role.h"

namespace {

constexpr const char* kUsage =
    "Usage: tovrane [--worker [--catalog <folder>]] [--help]\n"
    "\n"
    "Roles:\n"
    "  tovrane                            web application: control panel, API and storefronts\n"
    "                                     (listens on HOST:PORT, default 127.0.0.1:5100)\n"
    "  tovrane --worker                   drop worker: watches the incoming folder and runs one\n"
    "                                     drop per artwork (the control panel starts it)\n"
    "  tovrane --worker --catalog <dir>   one-shot catalogue run of the images in <dir>, then exit\n"
    "\n"
    "Options:\n"
    "  --worker             run the drop worker instead of the web application\n"
    "  --catalog <folder>   with --worker: process that folder once and exit\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Settings come from the environment and the data directory (TOVRANE_DATA_DIR).\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--trends")
    return tovrane::trends::trends_main(std::vector<std::string>(args.begin() + 1, args.end()));
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (const auto& a : args)
    if (a == "--worker") return tovrane::roles::run_worker(args);
  return tovrane::app::run_web_app(args);
}
