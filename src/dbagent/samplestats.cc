/*
 * Turns a stream of query events into queued digests, query-log rows, samples and outcome codes.
 * SampleStats waits for an event, takes others that are ready, and passes each to SelectOne, which
 * offers the digest first and then asks the filter chain about a sample. MakeQuerySample copies a
 * chosen event into the record that is sent. The codes of a batch share one vector, which goes out
 * after its last event, so their order follows the events and the steps within each.
 */
#include "dbagent/samplestats.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/ts/ts.h"
#include "log/log.h"
#include "queryagent/filter/drop_brindlemoor_queries/drop_brindlemoor_queries.h"
#include "queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "queryagent/filter/eligible/eligible.h"
#include "queryagent/filter/limit/limit.h"
#include "queryagent/filter/long_running/long_running.h"
#include "queryagent/filter/probability/probability.h"
#include "queryagent/filter/query_error/query_error.h"

namespace zr::dbagent {

namespace filter = queryagent::filter;
using queryagent::SampleDigestState;

// The order matters: the extra filters can still mark an event as a sample before drop_unsampled
// judges it, and final_filter has the last word. With the default settings eight entries are put
// in and the chain counts seven, since the empty final_filter is left out.
filter::FilterChain NewSampleChain(const SampleStatsSettings& s) {
  std::vector<std::shared_ptr<filter::Filter>> chain = {
      filter::eligible::New(),
      filter::long_running::New(s.sample_min_family_time),
      filter::probability::New(s.sample_interval, s.max_sample_slots),
      filter::query_error::New(),
      filter::limit::New(s.sample_rate_limit),
  };
  chain.insert(chain.end(), s.extra_filters.begin(), s.extra_filters.end());
  chain.push_back(filter::drop_unsampled::New());
  chain.push_back(filter::drop_brindlemoor_queries::New());
  chain.push_back(s.final_filter);
  return filter::NewFilterChain(std::move(chain));
}

api_client::QuerySample MakeQuerySample(const proto::query::QueryEvent& ev, filter::Result r,
                                        const SampleStatsSettings& s) {
  api_client::QuerySample q;
  const std::string& text = ev.Text();
  // A negative setting becomes 0 before the cast; -1 turned straight into size_t would be a huge
  // limit and nothing would be cut.
  const size_t limit =
      size_t(std::max<int64_t>(r.Important() ? s.max_important_sample_length : s.max_sample_length,
                               0));
  if (text.size() > limit) {
    // Cut at a byte: a character of several bytes may be split.
    q.text.assign(text, 0, limit);
    q.truncated = true;
    if (r.Important()) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.",
                  ev.QueryID(), ev.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", ev.QueryID(),
                  ev.Action());
    }
  } else {
    q.text = text;
    if (log::Enabled(log::DEBUG)) {
      log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d",
                  ev.QueryID(), ev.Action(), ev.Database(), text.size(), ev.Warnings() > 0,
                  !ev.Error().empty(), ev.Tags().size());
    }
  }
  q.query = ev.QueryID();
  q.database = ev.Database();
  q.user = ev.User();
  q.origin = ev.Origin();
  q.application_name = ev.ApplicationName();
  q.host = s.host_id;
  q.ts = core::ts::FromTime(ev.Timestamp());
  // The conversion to double seconds keeps fractions: 1500 microseconds become 0.0015.
  q.latency = std::chrono::duration<double>(ev.Duration()).count();
  q.sample_error = ev.Error();
  q.sample_warnings = ev.Warnings();
  // Plans and internal data are optional interfaces beside QueryEvent, found by a cast at run
  // time; an event without them leaves the fields unset.
  if (auto* p = dynamic_cast<const proto::query::QueryEventWithPlan*>(&ev)) {
    if (std::string plan = p->Plan(); !plan.empty()) q.plan = std::move(plan);
  }
  q.connection_id = ev.ConnectionId();
  if (auto* in = dynamic_cast<const proto::query::QueryEventInternal*>(&ev)) {
    // Built from the byte range, the string keeps zero bytes, which a C string would end at.
    for (auto& [k, v] : in->Internal()) q.internal.emplace(k, std::string(v.begin(), v.end()));
  }
  q.text_empty_reason = ev.TextEmptyReason();
  return q;
}

namespace {

// One event: its digest, then its sample; the codes it gives are appended to `codes`.
void SelectOne(const proto::query::QueryEvent& ev, rt::Clock::time_point now,
               queries::DigestQueue& digests, QuerySampleChannel* samples,
               const filter::FilterChain& chain, const SampleStatsSettings& s,
               std::vector<SampleDigestState>& codes) {
  // A blacklisted event leaves no trace: no digest, no log row, no sample and no code.
  if (ev.IsBlacklisted()) return;

  if (!ev.Digest().empty() && !s.dry_run) {
    switch (auto st = digests.QueueQueryDigest(ev.QueryID(), 0, "", ev.Digest(), std::nullopt)) {
      case queries::Queued:
        codes.push_back(queryagent::DigestSent);
        // Rows are tied to Queued, so repeats of a known digest and discarded ones write nothing.
        if (s.query_log) s.query_log->LogQuery(ev);
        break;
      case queries::Known:
        break;
      case queries::Discarded:
        codes.push_back(queryagent::DigestDiscarded);
        break;
      default:
        log::Debugln("Unknown status queueing digest:", int(st));
    }
  }

  // Without a sample channel the chain is not consulted, so no verdict codes arise either.
  if (!samples) return;
  const filter::Result r = chain.Check(now, ev);
  // The verdict's codes are recorded before the drop check, so a dropped event still reports that
  // it was important or rate limited.
  if (r.Important()) codes.push_back(queryagent::SampleImportant);
  if (r.Audit()) codes.push_back(queryagent::SampleAudit);
  if (r.RateLimited()) codes.push_back(queryagent::SampleRateLimited);
  if (r.Drop()) {
    codes.push_back(queryagent::SampleDropped);
    return;
  }
  if (!r.Sample() || ev.QueryID() == 0) return;

  // The sample is built before the attempt to send it. TrySend gives up when the channel is full,
  // so a slow reader costs samples instead of holding up the events.
  if (samples->TrySend(MakeQuerySample(ev, r, s)) == rt::SendStatus::kOk) {
    codes.push_back(queryagent::SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", ev.QueryID(), ev.Action());
    codes.push_back(queryagent::SampleFailedSend);
  }
}

}  // namespace

void SampleStats(proto::query::QueryEventChannel& events, queries::DigestQueue& digests,
                 QuerySampleChannel* samples, queryagent::OutcomeChannel& outcomes,
                 const SampleStatsSettings& s) {
  // One chain serves the whole run, so whatever a filter remembers carries over from batch to
  // batch.
  const filter::FilterChain chain = s.make_chain ? s.make_chain() : NewSampleChain(s);
  // The events at hand are handled together and their codes sent after them, in order: the
  // outcome tracker then wakes once for a batch rather than once for every code.
  constexpr size_t kBatch = 256;
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kBatch);
  std::vector<SampleDigestState> codes;
  while (auto first = events.Recv()) {
    batch.push_back(std::move(*first));
    // Together with the event already received this makes at most 256, the capacity reserved
    // above.
    events.TryRecvMany(batch, kBatch - 1);
    // The decoder wrote these events on another CPU: asking for the next few ahead overlaps
    // their cache misses instead of taking them one after the other.
    constexpr size_t kAhead = 8;
    // One reading of the clock for the batch: the filters judge by it in seconds and minutes,
    // and the batch is handled within well under a millisecond.
    const rt::Clock::time_point now = s.clock->Now();
    // This loop covers the first eight events and the next one looks eight ahead: in a batch of
    // ten, events 0 to 7 are fetched here and 8 and 9 during the first two turns.
    for (size_t i = 0; i < batch.size() && i < kAhead; i++) __builtin_prefetch(batch[i].get());
    for (size_t i = 0; i < batch.size(); i++) {
      if (i + kAhead < batch.size()) __builtin_prefetch(batch[i + kAhead].get());
      SelectOne(*batch[i], now, digests, samples, chain, s, codes);
    }
    // The events are let go before SendAll, which may wait for room in outcomes; the vector keeps
    // its capacity for the next batch.
    batch.clear();
    outcomes.SendAll(codes.begin(), codes.end());
    codes.clear();
  }
}

}  // namespace zr::dbagent
