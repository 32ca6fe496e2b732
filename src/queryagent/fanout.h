// FanOut copies every query event from one queue to several, so that the metrics and the sample
// selection each see every event. The same event reference goes to every output.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "proto/query/query.h"

namespace zr::queryagent {

using QueryEventQueue = std::shared_ptr<proto::query::QueryEventChannel>;

// Makes n_blocking + n_dropping outputs of the given capacity and starts the copier, which
// returns at once. The first n_blocking outputs get each event by a blocking send; the others by a
// non-blocking one, losing the event (with a DEBUG line) when full. When the input is closed the
// copier closes every output, in order, and ends.
std::vector<QueryEventQueue> FanOut(QueryEventQueue input, size_t capacity, size_t n_blocking,
                                    size_t n_dropping);

}  // namespace zr::queryagent
