// Test doubles shared by the packages that report to the service: a scripted Service that
// records every call, and a log sink that keeps the lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "log/log.h"

namespace zr::checkin::testing {

// Builds a result with a response and no error, so the caller has to judge it by the status code.
inline api_client::ApiResult Answer(int code, std::string status) {
  api_client::ApiResult r;
  r.response = api_client::ApiResponse{code, std::move(status), {}};
  return r;
}
// Builds a result that carries only an error and no response.
inline api_client::ApiResult Failure(std::string text) {
  api_client::ApiResult r;
  r.error = Error(std::move(text));
  return r;
}

// Calls are stored as copies under the lock, and the getters return copies too, so a test can
// inspect them while other threads still report.
class FakeService : public Service {
 public:
  struct CheckinCall {
    uint64_t host;
    std::string agent;
    api_client::AgentStatus status;
  };

  api_client::ApiResult CheckIn(uint64_t host_id, std::string_view agent,
                                const api_client::AgentStatus& status) override {
    std::lock_guard g(mu_);
    // The agent name is copied into a string because the view may not outlive the call.
    checkins_.push_back({host_id, std::string(agent), status});
    return checkin_answer_;
  }
  api_client::ApiResult CreateEvent(api_client::Event& event) override {
    std::function<api_client::ApiResult()> hook;
    {
      std::lock_guard g(mu_);
      events_.push_back(event);
      // The event is recorded before the hook decides the outcome, so failed sends are listed as
      // well. The hook is copied here and called after the lock is released; it may therefore use
      // this fake itself without deadlocking on the mutex.
      hook = event_hook_;
    }
    return hook ? hook() : Answer(200, "200 OK");
  }

  void SetCheckinAnswer(api_client::ApiResult r) {
    std::lock_guard g(mu_);
    checkin_answer_ = std::move(r);
  }
  void SetEventHook(std::function<api_client::ApiResult()> hook) {
    std::lock_guard g(mu_);
    event_hook_ = std::move(hook);
  }
  std::vector<CheckinCall> Checkins() const {
    std::lock_guard g(mu_);
    return checkins_;
  }
  std::vector<api_client::Event> Events() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  // This answer is returned for each check-in until SetCheckinAnswer replaces it; it is not used
  // up by a call.
  api_client::ApiResult checkin_answer_ = Answer(200, "200 OK");
  std::function<api_client::ApiResult()> event_hook_;
  std::vector<CheckinCall> checkins_;
  std::vector<api_client::Event> events_;
};

// Installs itself as the log destination; lines keep their decoration and lose the newline.
class LogCapture : public log::Sink, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    log::UseSink(c);
    return c;
  }
  void Write(std::string_view line) override {
    std::lock_guard g(mu_);
    std::string l(line);
    // Removes a single trailing newline, which lets tests match the end of a line.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines_.push_back(l);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    // Lines locks and returns a copy, so Matching must not hold the mutex itself; the search then
    // runs unlocked.
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zr::checkin::testing
