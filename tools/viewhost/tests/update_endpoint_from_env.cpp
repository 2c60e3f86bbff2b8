// Linked only into the view-host tests' second bundle: when the environment names a host, a port
// and a CA file (SORVEX_TEST_UPDATE_HOST, SORVEX_TEST_UPDATE_PORT, SORVEX_TEST_UPDATE_CA), the
// process-wide update check of this bundle asks that server, trusting that CA only. The shipped
// bundle has no such code: its checks always go to the build's update host on port 443 with the
// system's roots.
//
// Threads: runs once, while the module is loaded, before any instance exists.

#include <cstdlib>
#include <mutex>

#include "plugin/update_check.h"

namespace {

struct EndpointFromEnvironment {
  EndpointFromEnvironment() {
    const char* host = std::getenv("SORVEX_TEST_UPDATE_HOST");
    const char* port = std::getenv("SORVEX_TEST_UPDATE_PORT");
    const char* ca = std::getenv("SORVEX_TEST_UPDATE_CA");
    if (!host || !port || !ca || !*host || !*ca) return;
    sorvex::UpdateCheckHolder& holder = sorvex::updateCheckState();
    std::lock_guard<std::mutex> l(holder.lock);
    holder.endpoint = {host, std::atoi(port), ca};
  }
};

const EndpointFromEnvironment endpointFromEnvironment;

}  // namespace
