// The "Query Samples" feature follows the link to the metrics agent: Ok only while a sample can
// reach it. The link may report before the feature is registered; the last report is kept and
// applied then.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "features/features.h"

namespace zr::snifferagent {

class SamplesFeature {
 public:
  // The registered feature; `disabled` (sampling off) keeps it Disabled whatever the link does.
  void Attach(std::shared_ptr<features::Feature> feature, bool disabled);
  // A status the link recorded ("Started", "OK", "Error", "Exited").
  void OnLink(std::string_view status);

 private:
  void ApplyLocked();

  std::mutex mu_;
  std::shared_ptr<features::Feature> feature_;
  bool disabled_ = false;
  std::string last_;
};

}  // namespace zr::snifferagent
