/*
 * Passes digests from calling threads to one sender task through a bounded channel. An id counts
 * as remembered only once the channel has accepted its digest, and dict_mux_ guards that memory
 * because the sender also forgets ids after a failure. The pending list and batch size live inside
 * the sender's loop and need no lock. Closing ends the channel first, then wakes the sender and
 * waits for it.
 */
#include "queries/queries.h"

#include <algorithm>
#include <utility>

#include "checkin/checkin.h"
#include "log/log.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "rt/text.h"

namespace zr::queries {

namespace {

class ClientQueriesAdapter : public ApiClient {
 public:
  explicit ClientQueriesAdapter(std::shared_ptr<api_client::Client> c) : client_(std::move(c)) {}
  api_client::ApiResult BulkCreate(const std::vector<Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

// "[%016x ... ...(%d more)]" of the first six ids.
std::string IdList(const std::vector<Query>& queries) {
  constexpr size_t kShown = 6;
  std::string out = "[";
  for (size_t i = 0; i < queries.size() && i < kShown; i++) {
    if (i > 0) out += ' ';
    out += rt::Sprintf("%016x", queries[i].id);
  }
  if (queries.size() > kShown) out += rt::Sprintf(" ...(%d more)", queries.size() - kShown);
  out += ']';
  return out;
}

}  // namespace

std::shared_ptr<ApiClient> ClientQueries(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<ClientQueriesAdapter>(std::move(client));
}

// A negative lru_size becomes 0, which the Lru constructor refuses with a panic.
DigestQueue::DigestQueue(int queue_size, int lru_size, int obfuscation,
                         std::shared_ptr<ApiClient> client)
    : api_client_(std::move(client)),
      obfuscation_(obfuscation),
      queue_size_(queue_size),
      lru_size_(lru_size),
      digest_chan_(size_t(std::max(queue_size, 1))),
      dict_(proto::utils::u64lru::IdxType(std::max(lru_size, 0))) {}

DigestQueue::~DigestQueue() { Close(); }

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                                          std::string_view digest, std::optional<Tags> tags) {
  if (id == 0 || digest.empty()) return Known;
  std::lock_guard g(dict_mux_);
  // A repeated offer also refreshes the id, so digests seen often stay remembered while idle ones
  // age out.
  if (dict_.Touch(id)) return Known;
  Query q{id, created, std::string(type), std::string(digest), std::move(tags)};
  // The lock spans the lookup, the offer and Push, so two threads bringing the same new id cannot
  // both queue it. A closed channel also ends in Discarded.
  if (digest_chan_.TrySend(std::move(q)) != rt::SendStatus::kOk) return Discarded;
  dict_.Push(id);
  return Queued;
}

void DigestQueue::Close() {
  std::lock_guard g(close_mu_);
  // The digest channel closes before the sender is woken; in the other order a digest could still
  // be accepted after the sender's last drain and never be sent.
  digest_chan_.Close();
  closing_.Close();
  // A thread cannot join itself, and after the first join the sender is no longer joinable, so a
  // second call passes through.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::string DigestQueue::String() const {
  std::lock_guard g(dict_mux_);
  return rt::Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digest_chan_.Size(), lru_size_,
                     dict_.String());
}

bool DigestQueue::Drain(std::vector<Query>& pending, size_t limit) {
  while (pending.size() < limit) {
    Query q;
    rt::RecvStatus st = digest_chan_.TryRecv(q);
    if (st == rt::RecvStatus::kClosed) return false;
    if (st != rt::RecvStatus::kOk) break;
    // The text goes before the digest is held, so from level 2 on just the id and the other fields
    // are uploaded.
    if (obfuscation_ >= 2) q.digest.clear();
    pending.push_back(std::move(q));
  }
  return true;
}

bool DigestQueue::FlushQueries(const std::vector<Query>& queries) {
  if (queries.empty()) return true;
  std::vector<Query> copy = queries;
  if (log::Enabled(log::DEBUG)) log::Debugf("-> QueryAPI: %s", IdList(copy));
  api_client::ApiResult r = api_client_->BulkCreate(copy);
  if (r.error) {
    log::Warnf("error sending %d digests to the API: %v", copy.size(), r.error->Text());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", copy.size());
  return true;
}

void DigestQueue::SendDigestsToAPI(core::polytick::TickChannel& ticks,
                                   const std::function<void()>& quit) {
  auto state = checkin::Start(std::string(kSenderTaskName));
  struct Quit {
    const std::function<void()>& f;
    ~Quit() {
      // Locals are destroyed in reverse order, so exit_guard finishes before this callback runs.
      if (f) f();
    }
  } quit_at_end{quit};
  checkin::ExitGuard exit_guard(state);

  const size_t cap = size_t(std::max(queue_size_, 1));
  std::vector<Query> pending;
  pending.reserve(cap);
  size_t batch = kInitialBatch;
  int successes = 0;
  for (;;) {
    core::polytick::TimePoint tick;
    std::monostate never;
    rt::SelectResult sel = rt::Select({rt::RecvCase(closing_, never), rt::RecvCase(ticks, tick)});
    bool closing = sel.index == 0;
    if (!closing && !sel.ok) return;  // the ticker went away: nothing more is sent

    if (closing || !Drain(pending, cap)) {
      // Closed: everything held and everything still waiting goes in one request.
      Drain(pending, SIZE_MAX);
      if (FlushQueries(pending)) {
        state->Ok();
      } else {
        state->Error("");
      }
      return;
    }
    if (pending.empty()) continue;

    size_t k = std::min(batch, pending.size());
    std::vector<Query> part(pending.begin(), pending.begin() + ptrdiff_t(k));
    if (FlushQueries(part)) {
      pending.erase(pending.begin(), pending.begin() + ptrdiff_t(k));
      if (k == batch) {
        successes++;
        // Growth needs a backlog too: of 500 digests, three batches of 64 leave 308, so the next
        // is 128; two of those leave 52, and that partial batch resets the count.
        if (successes >= 3 && pending.size() > batch) {
          batch *= 2;
          successes = 0;
        }
      } else {
        successes = 0;
      }
      state->Ok();
      continue;
    }
    if (batch > 1) batch /= 2;
    successes = 0;
    // With a capacity of 500, a backlog of 300 is dropped and its ids forgotten so they can be
    // offered again; 200 stay, still known, and are retried with the halved batch.
    if (pending.size() > cap / 2) {
      std::lock_guard g(dict_mux_);
      for (const Query& q : pending) dict_.Evict(q.id);
      pending.clear();
    }
    state->Error("");
  }
}

std::unique_ptr<DigestQueue> NewDigestQueue(int queue_size, int lru_size, int obfuscation,
                                            std::shared_ptr<ApiClient> client,
                                            core::polytick::TickChannel& ticks,
                                            std::function<void()> quit) {
  if (queue_size < 1) rt::Panicf("digest queue size must be at least 1, got %d", queue_size);
  std::unique_ptr<DigestQueue> q(
      new DigestQueue(queue_size, lru_size, obfuscation, std::move(client)));
  DigestQueue* self = q.get();
  // The task holds a raw pointer to the queue, which stays valid because the destructor joins the
  // sender before any member goes.
  q->sender_ = rt::Go(std::string(kSenderTaskName), [self, &ticks, quit = std::move(quit)] {
    self->SendDigestsToAPI(ticks, quit);
  });
  return q;
}

}  // namespace zr::queries
