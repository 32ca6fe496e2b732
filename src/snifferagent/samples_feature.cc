/*
 * Turns link statuses into feature states; Attach and OnLink may come in either order, because
 * both work from the last status kept under one mutex.
 */
#include "snifferagent/samples_feature.h"

#include "checkin/checkin.h"

namespace zr::snifferagent {

void SamplesFeature::Attach(std::shared_ptr<features::Feature> feature, bool disabled) {
  std::lock_guard g(mu_);
  feature_ = std::move(feature);
  disabled_ = disabled;
  if (disabled_) {
    feature_->SetState(features::kDisabled);
  } else if (last_ == checkin::kOK || last_ == checkin::kError) {
    ApplyLocked();
  } else {
    // last_ is still empty here, since OnLink stores nothing but kOK and kError.
    feature_->SetState(features::kInitializing);
  }
}

void SamplesFeature::OnLink(std::string_view status) {
  std::lock_guard g(mu_);
  // The end of the link at shutdown leaves the last state as it was.
  if (status != checkin::kOK && status != checkin::kError) return;
  last_ = std::string(status);
  if (feature_ && !disabled_) ApplyLocked();
}

// Needs mu_ held and feature_ set; last_ is then kOK or kError, so the else branch means kError.
void SamplesFeature::ApplyLocked() {
  if (last_ == checkin::kOK) {
    feature_->SetState(features::kOk);
  } else {
    feature_->SetStateExtra(features::kTemporaryFailure, features::kDefaultSeverity,
                            "metrics agent not connected");
  }
}

}  // namespace zr::snifferagent
