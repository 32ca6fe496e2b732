// The senders: the single reader of the metrics queue. Each takes one telemetry Sample at a
// time, adds the count of values it carries, encodes it and writes it to the aggregator.
//
//   SendToAggregator       text lines, datagrams of about 508 bytes (UDP or the dummy client)
//   SendBinaryToAggregator binary packets: 7735 bytes per write on a unix stream, or 508-byte
//                          datagrams paced over the first 725 ms of each second
//
// Each runs until the metrics queue is closed, logs its counters every 600 s and once more when
// it exits, closes its client and sends 1 on done.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/telemetry/telemetry.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::core::aggregator {

using telemetry::SampleChannel;
using DoneChannel = rt::Channel<int>;

inline constexpr size_t kTextFlushSize = 508;
inline constexpr size_t kTextBufferSize = 1016;
inline constexpr size_t kStreamPacketSize = 7735;
inline constexpr size_t kDatagramPacketSize = 508;

// Where the senders write their lines. Printf takes a finished line; Fatalln writes its line and
// ends the process.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(std::string_view line) = 0;
  [[noreturn]] virtual void Fatalln(std::string_view line) = 0;
};

// The levelled logger's line writer: lines carry only the date-and-time prefix, whatever the
// configured level; Fatalln ends the process with status 1.
Logger* BaseLogger();

// What a sender runs on. A null logger writes no lines.
struct SenderEnv {
  Logger* logger = nullptr;
  const rt::Clock* clock = &rt::RealClock();
  std::chrono::nanoseconds counter_period = std::chrono::seconds(600);
  // The paced sender first sleeps a random time below one pacing tick, so that agents started
  // together do not pace in step.
  bool jitter_start = true;
};

// "agents.%s.metrics_sent.count" with the scrubbed agent name.
std::string MetricsSentName(std::string_view agent_name);

// Adds the count point: the number of values the sample held, under `metric_name`, type 'c'.
// Nothing for an empty sample or an empty agent name.
void AddCountPoint(telemetry::Sample& s, std::string_view agent_name,
                   const std::string& metric_name);

// The text sender. done may be null. A stream client is a programming error (panics).
void SendToAggregator(SampleChannel& stats, DoneChannel* done, std::string_view address,
                      std::string_view agent_name, const SenderEnv& env = {});

// The binary sender: the paced datagram loop on a packet-oriented client, else the stream loop.
void SendBinaryToAggregator(SampleChannel& stats, DoneChannel* done, std::string_view address,
                            std::string_view agent_name, const SenderEnv& env = {});

// The two binary loops; each returns when stats is closed.
void sendBinaryToAggregatorStream(SampleChannel& stats, const SenderEnv& env, Client& client,
                                  std::string_view agent_name);
void sendBinaryToAggregatorPacket(SampleChannel& stats, const SenderEnv& env, Client& client,
                                  std::string_view agent_name);

// The pacing of the datagram sender, apart from its loop so that it can be driven step by step.
// Samples stamped with the current second are held and released over its first 725 ms.
class Pacer {
 public:
  static constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(29);
  static constexpr int64_t kTickNs = 29'000'000;
  static constexpr int64_t kWindowNs = 725'000'000;

  // send writes one sample out.
  explicit Pacer(std::function<void(telemetry::Sample&)> send) : send_(std::move(send)) {}

  // A sample (its count point already added) arriving at `now`.
  void OnSample(telemetry::Sample s, std::chrono::system_clock::time_point now);
  // A pacing tick at `now`.
  void OnTick(std::chrono::system_clock::time_point now);
  // Sends everything held, in order.
  void ReleaseAll();

  size_t Queued() const { return queue_.size(); }
  double Average() const { return average_; }
  int64_t QueuedCount() const { return queued_count_; }
  int64_t ReleasedCount() const { return released_count_; }

 private:
  void ReleasePaced(int64_t elapsed_ns);

  std::function<void(telemetry::Sample&)> send_;
  std::deque<telemetry::Sample> queue_;
  double average_ = 100.0;
  int64_t queued_count_ = 0;
  int64_t released_count_ = 0;
};

}  // namespace zr::core::aggregator
