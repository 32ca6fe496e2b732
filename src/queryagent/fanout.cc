#include "queryagent/fanout.h"

#include "log/log.h"
#include "rt/task.h"

namespace zr::queryagent {

std::vector<QueryEventQueue> FanOut(QueryEventQueue input, size_t capacity, size_t n_blocking,
                                    size_t n_dropping) {
  std::vector<QueryEventQueue> outs;
  for (size_t i = 0; i < n_blocking + n_dropping; i++) {
    outs.push_back(std::make_shared<proto::query::QueryEventChannel>(capacity));
  }
  rt::Go("FanOut", [input = std::move(input), outs, n_blocking] {
    while (auto ev = input->Recv()) {
      for (size_t i = 0; i < outs.size(); i++) {
        if (i < n_blocking) {
          outs[i]->Send(*ev);
        } else if (outs[i]->TrySend(*ev) == rt::SendStatus::kFull) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    for (auto& o : outs) o->Close();
  }).detach();
  return outs;
}

}  // namespace zr::queryagent
