// The agent's signal road in a process of its own, for signals_test: reports to the service at
// argv[1] (a base URI) with the real API client, prints "ready" and waits for a signal. With
// argv[2] "self" it interrupts itself once the handler is installed.
#include <cstdio>
#include <cstring>

#include "api-client/client.h"
#include "core/signals/signals.h"
#include "rt/process.h"
#include "rt/task.h"
#include "signals/signals.h"

int main(int argc, char** argv) {
  zr::rt::InitProcess();
  if (argc < 2) return 64;
  zr::api_client::SetBaseURI(argv[1]);
  auto client = zr::api_client::NewClient("test-token");
  if (argc > 2 && std::strcmp(argv[2], "self") == 0) {
    zr::rt::Go("self-interrupt", [] {
      while (!zr::core::signals::SelfInterrupt()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  zr::signals::HandleStandardSignals(client, 42, "zi-roraz-idaru", "1.8.283");
}
