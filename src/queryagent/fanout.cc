#include "queryagent/fanout.h"

#include "log/log.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

// Events the copier takes off the input in one go before it passes them on.
constexpr size_t kBatch = 256;

}  // namespace

std::vector<QueryEventQueue> FanOut(QueryEventQueue input, size_t capacity, size_t n_blocking,
                                    size_t n_dropping) {
  // One blocking output and nothing else: a copier would only add a hop (and a wake-up) per
  // event, so the input itself is that output; its consumer sees the same events in the same
  // order and the end when the input is closed.
  if (n_blocking == 1 && n_dropping == 0) return {std::move(input)};

  std::vector<QueryEventQueue> outs;
  for (size_t i = 0; i < n_blocking + n_dropping; i++) {
    outs.push_back(std::make_shared<proto::query::QueryEventChannel>(capacity));
  }
  rt::Go("FanOut", [input = std::move(input), outs, n_blocking] {
    std::vector<proto::query::QueryEventPtr> batch;
    batch.reserve(kBatch);
    proto::query::QueryEventPtr ev;
    while (auto first = input->Recv()) {
      // Whatever else the input already holds goes along without blocking again.
      batch.push_back(std::move(*first));
      while (batch.size() < kBatch && input->TryRecv(ev) == rt::RecvStatus::kOk) {
        batch.push_back(std::move(ev));
      }
      for (const auto& e : batch) {
        for (size_t i = 0; i < outs.size(); i++) {
          if (i < n_blocking) {
            outs[i]->Send(e);
          } else if (outs[i]->TrySend(e) == rt::SendStatus::kFull) {
            log::Debugf("Fanout did not write to channel!");
          }
        }
      }
      batch.clear();
    }
    for (auto& o : outs) o->Close();
  }).detach();
  return outs;
}

}  // namespace zr::queryagent
