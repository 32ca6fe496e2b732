// Sample selection: every query event's digest is offered to the service's digest queue (and
// written to the query log when it is new), then the sample filter chain decides whether the
// event becomes a full-text query sample for the metrics agent. What became of every digest and
// sample goes, as an outcome code, to the task that counts them and watches the digest rate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api-client/client.h"
#include "dbagent/querylog.h"
#include "proto/query/query.h"
#include "queries/queries.h"
#include "queryagent/filter/filter.h"
#include "queryagent/outcomes.h"
#include "rt/channel.h"
#include "rt/clock.h"

namespace zr::dbagent {

// The samples waiting for the metrics-agent link.
using QuerySampleChannel = rt::Channel<api_client::QuerySample>;

struct SampleStatsSettings {
  uint64_t host_id = 0;
  // No digest is queued and no query-log row written; samples are still selected.
  bool dry_run = false;
  int64_t max_sample_length = 4096;             // bytes of text kept in a sample
  int64_t max_important_sample_length = 16384;  // the same for an IMPORTANT sample

  // The filters of the chain, off where their setting says so.
  double sample_min_family_time = 1;  // seconds; long_running off when not above 0
  double sample_interval = 360;       // seconds; probability off below 1
  int64_t max_sample_slots = 7500;    // probability off when not above 0
  int64_t sample_rate_limit = 120;    // limit off below 1
  // audit, audit_first, debug_queries, as the start-up made them for the options.
  std::vector<std::shared_ptr<queryagent::filter::Filter>> extra_filters;
  // The pattern filter, or none.
  std::shared_ptr<queryagent::filter::Filter> final_filter;

  // Rows for newly queued digests; none: no query log.
  QueryLog* query_log = nullptr;
  const rt::Clock* clock = &rt::RealClock();
  // Makes the chain when the task starts; empty: NewSampleChain of these settings.
  std::function<queryagent::filter::FilterChain()> make_chain;
};

// eligible, long_running, probability, query_error, limit, the extra filters, drop_unsampled,
// drop_brindlemoor_queries and the final filter; filters that are off are left out.
queryagent::filter::FilterChain NewSampleChain(const SampleStatsSettings& s);

// The sample of an event the chain selected with verdict `r`: the text cut to the limit for its
// importance, the latency in seconds, the host and the event's time in Unix seconds.
api_client::QuerySample MakeQuerySample(const proto::query::QueryEvent& ev,
                                        queryagent::filter::Result r,
                                        const SampleStatsSettings& s);

// Reads `events` until it is closed. `samples` absent: sampling is off and only digests are
// queued. Outcome codes are sent blocking on `outcomes`, in the order they arise.
void SampleStats(proto::query::QueryEventChannel& events, queries::DigestQueue& digests,
                 QuerySampleChannel* samples, queryagent::OutcomeChannel& outcomes,
                 const SampleStatsSettings& s);

}  // namespace zr::dbagent
