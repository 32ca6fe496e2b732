/*
 * Keeps a table of named task statuses and posts it to the service at times set by a seeded
 * schedule. Tasks report through a CheckinState handle, which writes its row with Table::Update;
 * an optional watchdog thread marks a silent task as timed out. Setup supplies the agent data and
 * the service, without which Send just logs a warning. The free functions work on one process-wide
 * table. A handle locks its own mutex before the table's, so code that holds the table's lock must
 * not call into a handle.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <ctime>
#include <exception>

#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::checkin {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class CheckinState : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(Table& table, std::string name) : table_(table), name_(std::move(name)) {}

  void CondOk(bool ok) override { SetState(ok ? kOK : kError, ""); }
  void Error(std::string_view event) override { SetState(kError, event); }
  // During unwinding the status is first set to error, so that Table::Update stores the plain exit
  // and not the OK one that an earlier Ok would lead to.
  void Exit() override {
    if (std::uncaught_exceptions() > 0) SetState(kError, "");
    SetState(kExited, "");
  }
  std::string Get() const override { return table_.Get(name_); }
  std::string Name() const override { return name_; }
  void Ok() override { SetState(kOK, ""); }
  // Replaces the earlier callback. It runs with mu_ held, so it must not report or subscribe on
  // the same handle, which would deadlock; Get takes the table's lock alone and can be called.
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard g(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { SetState(kUnfinished, event); }
  void Warn(std::string_view event) override { SetState(kWarn, event); }

  // Watches the handle for silence longer than `limit`, until it exits.
  void StartWatchdog(nanoseconds limit) {
    {
      std::lock_guard g(mu_);
      watched_ = true;
      last_ts_ = table_.clock().Now();
    }
    // The thread holds a shared pointer, so the handle lives on until the watchdog wakes and sees
    // the exit. The table must outlive both.
    rt::Go("checkin.manage " + name_, [self = shared_from_this(), limit] {
      self->Manage(limit);
    }).detach();
  }

 private:
  void SetState(std::string_view status, std::string_view event) {
    std::lock_guard g(mu_);
    // This also catches a second Exit. It comes before the table write, so a late report cannot
    // change the final status.
    if (exited_) rt::Panicf("checkin %s for exited %s", status, name_);
    std::string stored = table_.Update(name_, status, event);
    if (watched_) last_ts_ = table_.clock().Now();
    if (status == kExited) exited_ = true;
    if (cb_) cb_(stored);
  }

  // Sleeps until the earliest moment the limit can be reached. With a limit of 60 s and a report
  // at 45 s, it wakes at 60, finds 15 s of silence, sleeps 45 more and times out at 105.
  void Manage(nanoseconds limit) {
    const rt::Clock& clock = table_.clock();
    nanoseconds sleep = limit;
    bool timed_out = false, warned = false;
    rt::Clock::time_point last_warn{};
    for (;;) {
      clock.SleepFor(sleep);
      std::lock_guard g(mu_);
      if (exited_) return;
      auto now = clock.Now();
      auto since = now - last_ts_;
      if (since < limit) {
        sleep = limit - since;
        timed_out = false;
        continue;
      }
      // Writes the timeout once per silence. It goes straight to the table because SetState would
      // lock mu_ again and count the timeout as a sign of life.
      if (!timed_out) {
        std::string stored = table_.Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // Logs at most once a minute per handle: with a limit of 10 s, a lasting silence is logged
      // at 10, 70 and 130 s.
      if (!warned || now - last_warn >= seconds(60)) {
        log::Warnln("checkin timeout for", name_);
        last_warn = now;
        warned = true;
      }
      timed_out = true;
      sleep = limit;
    }
  }

  Table& table_;
  const std::string name_;
  mutable std::mutex mu_;
  bool watched_ = false;
  rt::Clock::time_point last_ts_{};
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

std::string UtcText(uint32_t t) {
  std::time_t secs = t;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

}  // namespace

// May throw, because Exit panics on a handle that has already exited. During unwinding an
// exception that leaves a destructor would end the process, hence the catch below.
ExitGuard::~ExitGuard() noexcept(false) {
  if (!s_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    // A panic is on its way to the task boundary: record it, never replace it.
    try {
      s_->Exit();
    } catch (...) {
    }
    return;
  }
  s_->Exit();
}

void Table::Setup(std::string agent_name, std::string version, std::string_view build,
                  std::shared_ptr<Service> service) {
  std::lock_guard g(mu_);
  status_.pid = ::getpid();
  status_.version = std::move(version);
  status_.started = core::ts::Now(clock_);
  status_.ts = status_.started;
  status_.sha = ShaOf(build);
  service_ = std::move(service);
  agent_name_ = std::move(agent_name);
}

// An exit is stored according to the status before it: none, OK or started gives kExitedOK, a
// warning gives kExitedWarn, and others such as error or timeout give kExited. The new row
// replaces the old one, event text included.
std::string Table::Update(std::string_view name, std::string_view status, std::string_view event) {
  std::lock_guard g(mu_);
  std::string stored(status);
  if (status == kExited) {
    std::string current;
    if (auto it = tasks_.find(name); it != tasks_.end()) current = it->second.status;
    if (current.empty() || current == kOK || current == kStarted || current == kExitedOK) {
      stored = kExitedOK;
    } else if (current == kWarn || current == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  tasks_[std::string(name)] = api_client::AgentTaskStatus{
      std::string(name), stored, std::string(event), core::ts::Now(clock_)};
  return stored;
}

std::string Table::Get(std::string_view name) const {
  std::lock_guard g(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? "" : it->second.status;
}

api_client::AgentStatus Table::Snapshot() const {
  std::lock_guard g(mu_);
  api_client::AgentStatus out = status_;
  out.tasks.clear();
  for (const auto& [_, t] : tasks_) out.tasks.push_back(t);
  return out;
}

std::shared_ptr<Service> Table::service() const {
  std::lock_guard g(mu_);
  return service_;
}

std::string Table::agent_name() const {
  std::lock_guard g(mu_);
  return agent_name_;
}

void Table::Send(uint64_t host_id) {
  api_client::AgentStatus status;
  std::shared_ptr<Service> service;
  std::string agent;
  {
    // Copies what the request needs and releases the lock, so tasks can report while the call is
    // under way. The copied pointer keeps the service alive if Setup replaces it.
    std::lock_guard g(mu_);
    status_.ts = core::ts::Now(clock_);
    status = status_;
    status.tasks.clear();
    for (const auto& [_, t] : tasks_) status.tasks.push_back(t);
    service = service_;
    agent = agent_name_;
  }
  if (!service) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  api_client::ApiResult r = service->CheckIn(host_id, agent, status);
  if (r.error) {
    log::Warnln("checkin failed:", r.error->Text());
  } else if (r.StatusCode() != 200) {
    log::Println("checkin failed with http status", r.StatusCode(), r.response->status);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t ScheduleSeed(std::string_view api_token, uint64_t host_id) {
  return static_cast<uint32_t>(core::ident::IDFromString(rt::Sprintf("%s:%d", api_token, host_id)));
}

void Schedule::Sent(uint32_t now) {
  // The first whole minute after `now`, also when `now` is itself a whole minute: rounding a
  // whole minute to itself would check in twice within that minute.
  uint32_t minute = now - now % 60 + 60;
  // For example, both 120 and 125 give the minute 180.
  next_ = core::ts::RandomlyWithinNext(minute, 60, seed_);
}

void Table::SendLoop(std::string_view api_token, uint64_t host_id,
                     core::polytick::TickChannel& ticks) {
  Schedule schedule(ScheduleSeed(api_token, host_id));
  while (auto tick = ticks.Recv()) {
    if (!schedule.Due(core::ts::FromTime(*tick))) continue;
    Send(host_id);
    // Reads the clock after the send, so a slow call pushes the next one back. A failed send is
    // not repeated early; it waits for the next slot.
    schedule.Sent(core::ts::Now(clock_));
    log::Debugf("\tCheckin done! Go again at %s", UtcText(schedule.next()));
  }
}

// A reused name starts over at kStarted even after an exit, as the exit flag belongs to the handle
// and not to the row. A limit of zero or less means no watchdog.
std::shared_ptr<State> Table::StartWithTimeout(std::string name, nanoseconds limit) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(*this, name);
  Update(name, kStarted, "");
  if (limit > nanoseconds(0)) s->StartWatchdog(limit);
  return s;
}

Table& Default() {
  static Table* t = new Table();  // lives as long as the process; tasks may use it at exit
  return *t;
}

void Setup(std::string agent_name, std::string version, std::string_view build,
           std::shared_ptr<Service> service) {
  Default().Setup(std::move(agent_name), std::move(version), build, std::move(service));
}
std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return Default().Update(name, status, event);
}
void Send(uint64_t host_id) { Default().Send(host_id); }
void SendLoop(std::string_view api_token, uint64_t host_id, core::polytick::TickChannel& ticks) {
  Default().SendLoop(api_token, host_id, ticks);
}
std::shared_ptr<State> StartWithTimeout(std::string name, nanoseconds limit) {
  return Default().StartWithTimeout(std::move(name), limit);
}
std::shared_ptr<State> Start(std::string name) { return Default().Start(std::move(name)); }

// Takes the last word: "1.8.283 abc" gives "abc". Text without a space, or whose last space is its
// first character, gives an empty string.
std::string ShaOf(std::string_view build) {
  size_t sp = build.rfind(' ');
  if (sp == std::string_view::npos || sp == 0) return "";
  return std::string(build.substr(sp + 1));
}

namespace {
api_client::Event SystemEvent(uint64_t host_id, std::string type, std::string message,
                              const rt::Clock& clock) {
  api_client::Event e;
  e.start = core::ts::Now(clock);
  e.uuid = core::uuid::Rand();
  e.host = host_id;
  e.type = std::move(type);
  e.level = "info";
  e.message = std::move(message);
  return e;
}
}  // namespace

void SendStartupEvent(Service& service, uint64_t host_id, std::string_view agent_name,
                      std::string_view version, const rt::Clock& clock) {
  auto e = SystemEvent(host_id, "Agent Startup",
                       rt::Sprintf("%s starting version %s", agent_name, version), clock);
  // A failure is only logged, so the caller goes on without the event.
  if (service.CreateEvent(e).error) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(Service& service, uint64_t host_id, std::string_view message,
                       const rt::Clock& clock) {
  log::Println("sending shutdown event");
  auto e = SystemEvent(host_id, "Agent Shutdown", std::string(message), clock);
  auto r = service.CreateEvent(e);
  if (r.error) log::Println("could not send shutdown event:", r.error->Text());
}

}  // namespace zr::checkin
