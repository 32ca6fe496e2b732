/*
 * Maps a metrics record to and from its gob value; the descriptor, ToValue and MetricAgentDataFrom
 * all rely on the same field order of type, name, value.
 */
#include "common/link/records.h"

#include "rt/text.h"

namespace zr::common::link {

gob::TypeRef MetricAgentDataRecord() {
  static const gob::TypeRef t =
      gob::StructOf("MetricAgentData",
                    {{"Type", gob::Uint()}, {"Name", gob::String()}, {"Value", gob::String()}});
  return t;
}

gob::Value ToValue(const MetricAgentData& d) {
  return gob::Record{{uint64_t(d.Type), d.Name, d.Value}};
}

Result<MetricAgentData> MetricAgentDataFrom(const gob::Value& v) {
  MetricAgentData d;
  const uint64_t type = v.FieldAt(0).AsUint();
  // Checked before the narrowing cast, where 256 would wrap to 0, the value for none.
  if (type > 0xff) return Err(rt::Sprintf("record type %d out of range", type));
  d.Type = MetricAgentDataType(type);
  d.Name = v.FieldAt(1).AsString();
  d.Value = v.FieldAt(2).AsString();
  return d;
}

}  // namespace zr::common::link
