// The queue of new query digests for the service. Sample selection offers every event's digest;
// an LRU of recently seen query ids makes sure a digest is offered once while it is remembered,
// and a sender task uploads what was queued once per tick, in batches that grow while the
// service keeps up and shrink when it fails.
//
//   auto q = queries::NewDigestQueue(500, 20000, obfuscation, queries::ClientQueries(client),
//                                    sub->C(), nullptr);
//   q->QueueQueryDigest(id, 0, "", digest, std::nullopt);
//   q->Close();   // sends whatever is still pending, then returns
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "proto/utils/u64lru/lru.h"
#include "rt/channel.h"

namespace zr::queries {

using Query = api_client::Query;
using Tags = std::map<std::string, std::vector<std::string>>;

// The one service operation the queue needs.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::ApiResult BulkCreate(const std::vector<Query>& queries) = 0;
};

// The API client's query service behind the queue's interface.
std::shared_ptr<ApiClient> ClientQueries(std::shared_ptr<api_client::Client> client);

enum QueueStatus : uint8_t {
  Queued = 1,     // new: handed to the sender
  Known = 2,      // remembered already, or nothing to queue (id 0, empty digest)
  Discarded = 3,  // new but the queue is full; not remembered, so it is offered again later
};

// The name of the sender's check-in entry.
inline constexpr std::string_view kSenderTaskName = "SendDigestsToAPI";
// The first batch size.
inline constexpr int kInitialBatch = 64;

class DigestQueue {
 public:
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;
  // Closes the queue (see Close).
  ~DigestQueue();

  // Never blocks on the service: one LRU lookup and a non-blocking offer. The texts are copied
  // only when the digest is new.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                               std::string_view digest, std::optional<Tags> tags);

  // Closes the queue; the sender sends everything it holds and still waiting in one request,
  // without waiting for a tick, and ends. Returns once the sender has ended, so a caller that
  // gives up the tick subscription afterwards cannot make it drop what was pending.
  // Idempotent.
  void Close();

  // "queue[%d]:%d lru[%d]:{%s}": capacity, digests waiting, LRU capacity and its ids from most
  // to least recently used.
  std::string String() const;

 private:
  friend std::unique_ptr<DigestQueue> NewDigestQueue(int, int, int, std::shared_ptr<ApiClient>,
                                                     core::polytick::TickChannel&,
                                                     std::function<void()>);
  DigestQueue(int queue_size, int lru_size, int obfuscation, std::shared_ptr<ApiClient> client);

  void SendDigestsToAPI(core::polytick::TickChannel& ticks, const std::function<void()>& quit);
  bool FlushQueries(const std::vector<Query>& queries);
  // Takes waiting digests into the pending list; false when the queue turned out closed.
  bool Drain(std::vector<Query>& pending, size_t limit);

  const std::shared_ptr<ApiClient> api_client_;
  const int obfuscation_;
  const int queue_size_;
  const int lru_size_;
  rt::Channel<Query> digest_chan_;
  // Closed by Close so that the sender does not wait for the next tick.
  rt::Channel<std::monostate> closing_{1};
  mutable std::mutex dict_mux_;
  proto::utils::u64lru::Lru dict_;  // guarded by dict_mux_
  std::mutex close_mu_;
  std::jthread sender_;
};

// Starts the sender on `ticks` (which must outlive Close). queue_size and lru_size must be at
// least 1 (a panic otherwise); `quit` (may be empty) runs when the sender ends.
std::unique_ptr<DigestQueue> NewDigestQueue(int queue_size, int lru_size, int obfuscation,
                                            std::shared_ptr<ApiClient> client,
                                            core::polytick::TickChannel& ticks,
                                            std::function<void()> quit);

}  // namespace zr::queries
