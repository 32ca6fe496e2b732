// The process-wide table of task states and the once-a-minute check-in that reports it to the
// service, with the agent's start-up and shutdown events.
//
//   checkin::Setup(name, version, build, checkin::ClientService(client));
//   auto st = checkin::Start("GetApiTraffic");
//   checkin::ExitGuard guard(st);   // records "Exited" (after "Error" when a panic passes)
//   st->Ok();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "rt/clock.h"

namespace zr::checkin {

// Status words of the task table.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// The two service calls this package makes; ClientService adapts the API client.
class Service {
 public:
  virtual ~Service() = default;
  virtual api_client::ApiResult CheckIn(uint64_t host_id, std::string_view agent,
                                        const api_client::AgentStatus& status) = 0;
  virtual api_client::ApiResult CreateEvent(api_client::Event& event) = 0;
};
std::shared_ptr<Service> ClientService(std::shared_ptr<api_client::Client> client);

// A task-state handle. Every change after Exit is a programming error (panics).
class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  // The task's exit action: "Exited" (mapped to ExitedOK/ExitedWarn after OK/Warn); while an
  // exception is unwinding, "Error" first.
  virtual void Exit() = 0;
  // The status stored in the table under this name.
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // The callback gets every status word stored through this handle (ExitedOK rather than
  // Exited); it runs under the handle's lock and must not change the same handle.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
};

// Calls Exit when the scope ends, also when it ends by an exception (which then goes on).
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> s_;
  int uncaught_ = std::uncaught_exceptions();
};

// The package state. The agent uses the one Default() table through the free functions below;
// tests make their own with a fake clock and service.
class Table : public std::enable_shared_from_this<Table> {
 public:
  explicit Table(const rt::Clock& clock = rt::RealClock()) : clock_(clock) {}

  void Setup(std::string agent_name, std::string version, std::string_view build,
             std::shared_ptr<Service> service);
  // Stores the entry and returns the status word actually stored.
  std::string Update(std::string_view name, std::string_view status, std::string_view event = "");
  // The stored status of `name` ("" when none).
  std::string Get(std::string_view name) const;
  // One check-in.
  void Send(uint64_t host_id);
  // The once-a-minute check-in; returns when `ticks` is closed.
  void SendLoop(std::string_view api_token, uint64_t host_id, core::polytick::TickChannel& ticks);
  std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds limit);
  std::shared_ptr<State> Start(std::string name) {
    return StartWithTimeout(std::move(name), std::chrono::nanoseconds(0));
  }

  // The record as the next check-in would send it, without sending (tests, diagnostics).
  api_client::AgentStatus Snapshot() const;
  const rt::Clock& clock() const { return clock_; }
  std::shared_ptr<Service> service() const;
  std::string agent_name() const;

 private:
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  api_client::AgentStatus status_;
  std::map<std::string, api_client::AgentTaskStatus, std::less<>> tasks_;
  std::shared_ptr<Service> service_;
  std::string agent_name_;
};

// The process-wide table.
Table& Default();

// The free functions of the package, on Default().
void Setup(std::string agent_name, std::string version, std::string_view build,
           std::shared_ptr<Service> service);
std::string Update(std::string_view name, std::string_view status, std::string_view event = "");
void Send(uint64_t host_id);
void SendLoop(std::string_view api_token, uint64_t host_id, core::polytick::TickChannel& ticks);
std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds limit);
std::shared_ptr<State> Start(std::string name);

// The build identifier: the text after the last blank when that blank is not the first
// character, else "".
std::string ShaOf(std::string_view build);

// When the check-in loop sends: at once on the first tick, then at one second of every minute,
// chosen by the seed and the minute.
class Schedule {
 public:
  explicit Schedule(uint32_t seed) : seed_(seed) {}
  // Whether a tick at these Unix seconds sends a check-in.
  bool Due(uint32_t tick) const { return next_ == 0 || tick >= next_; }
  // After a check-in finished at `now`: the next one is in the first whole minute after `now`.
  void Sent(uint32_t now);
  uint32_t next() const { return next_; }

 private:
  uint32_t seed_;
  uint32_t next_ = 0;
};
// The schedule seed of an agent: the low 32 bits of IDFromString("<token>:<host>").
uint32_t ScheduleSeed(std::string_view api_token, uint64_t host_id);

void SendStartupEvent(Service& service, uint64_t host_id, std::string_view agent_name,
                      std::string_view version, const rt::Clock& clock = rt::RealClock());
void SendShutdownEvent(Service& service, uint64_t host_id, std::string_view message,
                       const rt::Clock& clock = rt::RealClock());

}  // namespace zr::checkin
