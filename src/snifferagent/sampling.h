// What the sampling options turn into: the settings of the fan-out, the sample selection with
// its digest queue and query log, the outcome tracking and the query tags. The run loop reads
// these options only through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbagent/options.h"
#include "dbagent/samplestats.h"
#include "dbagent/tags.h"
#include "queryagent/outcomes.h"
#include "snifferagent/config_init.h"
#include "snifferagent/options.h"

namespace zr::snifferagent {

struct SamplingSettings {
  // The fan-out's outputs: metrics first, then sample selection.
  size_t fanout_blocking = 1;
  size_t fanout_dropping = 1;
  // The samples queue exists (sampling on), and its capacity.
  bool sampling = true;
  size_t samples_capacity = 0;
  // The digest queue, and the outcome queue of the same capacity.
  int digest_queue_size = 500;
  int max_query_slots = 20000;
  int query_obfuscation = 0;
  // The query log; empty: none.
  std::string query_log;
  size_t query_log_buffer_size = 4096;
  bool enable_query_tags = true;

  dbagent::SampleStatsSettings sample;  // without the query log, which the run loop opens
  queryagent::TrackSettings track;      // without the clock and level, which the run loop adds
  dbagent::TagSettings tags;
};

SamplingSettings SamplingSettingsFrom(const AgentOptions& o, const dbagent::Options& db,
                                      const Derived& d, const std::string& program_name);

}  // namespace zr::snifferagent
