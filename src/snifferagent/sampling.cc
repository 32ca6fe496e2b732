/*
 * Gathers the agent options, the database options, the derived values and the program name into
 * one SamplingSettings; the host id and the dry-run flag go alike into the sample, track and tag
 * settings.
 */
#include "snifferagent/sampling.h"

namespace zr::snifferagent {

SamplingSettings SamplingSettingsFrom(const AgentOptions& o, const dbagent::Options& db,
                                      const Derived& d, const std::string& program_name) {
  SamplingSettings s;
  // The two counts add up to 2 either way: 2 blocking and 0 dropping with block_fanout, otherwise
  // 1 and 1. As metrics come first, sample selection is the output that may drop.
  s.fanout_blocking = o.block_fanout ? 2 : 1;
  s.fanout_dropping = o.block_fanout ? 0 : 1;
  s.sampling = !o.disable_sampling;
  s.samples_capacity = kQueryEventsCapacity / 10;
  // The start-up refused what does not fit.
  s.digest_queue_size = int(o.digest_queue_size);
  s.max_query_slots = int(o.max_query_slots);
  s.query_obfuscation = int(o.query_obfuscation);
  s.query_log = db.query_log;
  // A size below 1 falls back to 4096, the same value as the field's default, so the log never
  // gets an empty buffer.
  s.query_log_buffer_size = o.query_log_buffer_size < 1 ? 4096 : size_t(o.query_log_buffer_size);
  s.enable_query_tags = db.enable_query_tags;

  s.sample.host_id = db.host_id;
  s.sample.dry_run = db.dry_run;
  s.sample.max_sample_length = db.max_sample_length;
  s.sample.max_important_sample_length = db.max_important_sample_length;
  s.sample.sample_min_family_time = db.sample_min_family_time;
  s.sample.sample_interval = db.sample_interval;
  s.sample.max_sample_slots = db.max_sample_slots;
  s.sample.sample_rate_limit = db.sample_rate_limit;
  s.sample.extra_filters = d.extra_sample_filters;
  s.sample.final_filter = d.final_sample_filter;

  s.track.host_id = db.host_id;
  s.track.dry_run = db.dry_run;
  s.track.max_avg_digest_rate = db.max_avg_digest_rate;
  s.track.autolimit_digest_rate = o.autolimit_digest_rate;
  s.track.agent_metric_name = d.agent_metric_name;
  s.track.level = queryagent::DigestLevelFor(d.agent_metric_name);

  s.tags.host_id = db.host_id;
  s.tags.agent_name = program_name;
  s.tags.dry_run = db.dry_run;
  s.tags.max_tag_slots = db.max_tag_slots;
  return s;
}

}  // namespace zr::snifferagent
