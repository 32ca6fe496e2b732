/*
 * Hashes each event's query id and user into one key, then swaps the current second into the
 * sketch under that key and judges by the second it replaced. Since the swap happens on each
 * check, audited or not, steady traffic keeps postponing the next audit.
 */
#include "queryagent/filter/audit_first/audit_first.h"

#include <array>
#include <string>

#include "core/ident/ident.h"
#include "core/ts/ts.h"

namespace zr::queryagent::filter::auditfirst {
namespace {

// The identifier of the query id (8 bytes, big-endian) followed by the user's bytes.
uint64_t PairKey(uint64_t id, const std::string& user) {
  std::array<uint8_t, 8 + 64> small;
  std::string big;
  uint8_t* p = small.data();
  // Users of up to 64 bytes fit the stack buffer with the id; longer ones need the heap.
  if (user.size() > small.size() - 8) {
    big.resize(8 + user.size());
    p = reinterpret_cast<uint8_t*>(big.data());
  }
  // The id has a fixed width, so the user's bytes start at offset 8 for any id.
  for (int i = 0; i < 8; i++) p[i] = uint8_t(id >> (56 - 8 * i));
  std::copy(user.begin(), user.end(), p + 8);
  return core::ident::IDFromBytes(std::span<const uint8_t>(p, 8 + user.size()));
}

}  // namespace

AuditFirst::AuditFirst(int64_t slots)
    : sketch_(core::stats::sketch::lastseen32::NewSketch(slots)) {}

Result AuditFirst::Check(std::chrono::system_clock::time_point t, const Event& e, Result r) {
  const uint32_t now = core::ts::FromTime(t);
  const uint32_t previous = sketch_.LookupAndUpdate(PairKey(e.QueryID(), e.User()), now);
  // A gap of 3599 seconds returns r unchanged; 3600 audits.
  if (uint32_t(now - previous) < 3600) return r;
  return r | SAMPLE | IMPORTANT | AUDIT;
}

std::shared_ptr<Filter> New(int64_t slots) { return std::make_shared<AuditFirst>(slots); }

}  // namespace zr::queryagent::filter::auditfirst
