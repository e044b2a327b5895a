// The one Tovrane program. Its role is chosen on the command line:
//   tovrane                            web application (control panel, API, storefronts)
//   tovrane --worker                   drop worker
//   tovrane --worker --catalog <dir>   one-shot catalogue run of a folder
#include <string>
#include <vector>

#include "app/web_app.h"
#include "worker/worker_master.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--worker") return tovrane::worker::worker_main(args);
  }
  return tovrane::app::run_web_app(args);
}
