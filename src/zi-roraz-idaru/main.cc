// zi-roraz-idaru: measures every command a Redis server executes from its network traffic.
#include <exception>
#include <string>

#include "common/fatal.h"
#include "config/config.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "rt/process.h"
#include "snifferagent/run.h"
#include "zi-roraz-idaru/entry.h"

namespace zr::zi_roraz_idaru {
// The definition must also be declared extern, because a const at namespace scope otherwise has
// internal linkage and this reference would not link.
extern const char kBuildVersion[];
}  // namespace zr::zi_roraz_idaru

int main(int argc, char** argv) {
  using namespace zr;
  rt::InitProcess();
  config::SetCommandLine(argc, argv);
  try {
    dbagent::SetNotices(std::string(zi_roraz_idaru::Notices()));
    zi_roraz_idaru::InstallParameterStore(config::Global());
    zi_roraz_idaru::configInit(zi_roraz_idaru::GlobalTargets(), zi_roraz_idaru::kBuildVersion,
                               zi_roraz_idaru::DefaultHooks());
    snifferagent::RunEnv env;
    env.name = zi_roraz_idaru::kName;
    env.version = zi_roraz_idaru::kVersion;
    env.build = zi_roraz_idaru::kBuildVersion;
    snifferagent::RunSnifferAgent(false, zi_roraz_idaru::HandlerFactory(), env);
  } catch (...) {
    // The catch-all also takes exceptions not derived from std::exception; current_exception
    // passes them on with their type intact.
    common::CatchPanic(std::current_exception());
  }
  // Ends through rt rather than a plain return, since hooks registered with rt::AtExit, such as
  // the profile dump, belong to that exit path.
  rt::Exit(0);
}
