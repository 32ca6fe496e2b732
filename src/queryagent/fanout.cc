#include "queryagent/fanout.h"

#include "log/log.h"
#include "rt/task.h"

namespace zr::queryagent {
namespace {

// Events the copier takes off the input in one go before it passes them on.
constexpr size_t kBatch = 512;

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
    // What the input holds is taken in one go and passed on in one go to every output, with one
    // wake-up of each reader for the lot.
    std::vector<proto::query::QueryEventPtr> batch;
    batch.reserve(kBatch);
    while (auto first = input->Recv()) {
      batch.push_back(std::move(*first));
      input->TryRecvMany(batch, kBatch - 1);
      for (size_t i = 0; i < outs.size(); i++) {
        if (i < n_blocking) {
          outs[i]->SendAll(batch.begin(), batch.end());
        } else if (size_t sent = outs[i]->TrySendAll(batch.begin(), batch.end());
                   sent < batch.size()) {
          for (size_t k = sent; k < batch.size(); k++) {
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
