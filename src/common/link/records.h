// The records the link to the sibling metrics agent carries from it: (type, name, value).
#pragma once

#include <cstdint>
#include <string>

#include "common/gob/gob.h"

namespace zr::common::link {

using MetricAgentDataType = uint8_t;  // 0: none

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;
};

// The record's form on the link stream.
gob::TypeRef MetricAgentDataRecord();
gob::Value ToValue(const MetricAgentData& d);
// A decoded record; a type that does not fit in eight bits is an error.
[[nodiscard]] Result<MetricAgentData> MetricAgentDataFrom(const gob::Value& v);

}  // namespace zr::common::link
