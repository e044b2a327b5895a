// The one Tovrane program. Its role is chosen on the command line:
//   tovrane                            web application (control panel, API, storefronts)
//   tovrane --worker                   drop worker
//   tovrane --worker --catalog <dir>   one-shot catalogue run of a folder
//   tovrane --trends [subject] [...]   trend provider diagnostic (see roles/trends_cli.h)
// Anything else on the command line is refused with the usage and exit status 2, so a
// mistyped role never starts a second web server.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "roles/trends_cli.h"
#include "roles/web_app.h"
#include "roles/worker_role.h"

namespace {

constexpr const char* kUsage =
    "Usage: tovrane [--worker [--catalog <folder>]] [--help]\n"
    "       tovrane --trends [subject] [options]   (tovrane --trends --help lists them)\n"
    "\n"
    "Roles:\n"
    "  tovrane                            web application: control panel, API and storefronts\n"
    "                                     (listens on HOST:PORT, default 127.0.0.1:5100)\n"
    "  tovrane --worker                   drop worker: watches the incoming folder and runs one\n"
    "                                     drop per artwork (the control panel starts it)\n"
    "  tovrane --worker --catalog <dir>   one-shot catalogue run of the images in <dir>, then exit\n"
    "  tovrane --trends [subject] [...]   trend-source diagnostic; --export <file> writes one\n"
    "                                     signal batch\n"
    "\n"
    "Options:\n"
    "  --worker             run the drop worker instead of the web application\n"
    "  --catalog <folder>   with --worker: process that folder once and exit\n"
    "  --trends             run the trend-source diagnostic (must come first)\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "The batch command line is a program of its own: tovrane-batch --folder <dir> (see\n"
    "tovrane-batch --help).\n"
    "\n"
    "Settings come from the environment and the data directory (TOVRANE_DATA_DIR).\n";

constexpr const char* kWorkerUsage =
    "Usage: tovrane --worker [--catalog <folder>] [--help]\n"
    "\n"
    "  tovrane --worker                   drop worker: watches the incoming folder and runs one\n"
    "                                     drop per artwork (the control panel starts it)\n"
    "  tovrane --worker --catalog <dir>   one-shot catalogue run of the images in <dir>, then exit\n";

struct Choice {
  bool help = false;
  bool worker = false;
  std::optional<std::string> catalog;
};

// Reads the words of the web and worker roles; an error text for anything it does not know.
std::optional<std::string> parse(const std::vector<std::string>& args, Choice& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--worker") {
      out.worker = true;
    } else if (a == "--catalog") {
      // A missing folder is the worker's to report, with the folder it was given.
      bool has_value = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
      out.catalog = has_value ? args[++i] : std::string();
    } else if (a == "--trends") {
      return "--trends must come first";
    } else if (!a.empty() && a[0] == '-') {
      return "unrecognized option: " + a;
    } else {
      return "unexpected argument: " + a;
    }
  }
  if (out.catalog && !out.worker && !out.help) return "--catalog goes with --worker";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--trends")
    return tovrane::trends::trends_main(std::vector<std::string>(args.begin() + 1, args.end()));
  Choice choice;
  if (auto err = parse(args, choice)) {
    std::fprintf(stderr, "tovrane: error: %s\n\n%s", err->c_str(), kUsage);
    return 2;
  }
  if (choice.help) {
    std::fputs(choice.worker ? kWorkerUsage : kUsage, stdout);
    return 0;
  }
  if (choice.worker) return tovrane::roles::run_worker(args);
  return tovrane::roles::run_web_app(args);
}
