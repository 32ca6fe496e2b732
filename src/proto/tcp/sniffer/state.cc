/*
 * Converts connection events and capture modes to fixed text and parses mode text back, the
 * returned views pointing at string literals that stay valid for the whole run.
 */
#include "proto/tcp/sniffer/state.h"

namespace zr::proto::tcp::sniffer {

std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnOpenSyn:
      return "open.syn";
    case ConnOpenNoSyn:
      return "open.nosyn";
    case ConnOpenHint:
      return "open.hint";
    case ConnCloseFin:
      return "close.fin";
    case ConnCloseRst:
      return "close.rst";
    case ConnCloseLru:
      return "close.lru";
    case ConnCloseHint:
      return "close.hint";
    case ConnCloseDecoder:
      return "close.decoder";
    case ConnEncrypted:
      return "encrypted";
  }
  // Reached by values without an enumerator, such as 0, since events start at 1.
  return "unknown";
}

bool ParseCapSyncMode(std::string_view text, CapSyncMode* out) {
  // Matching is exact and case-sensitive, so "Sync" or "sync " fails.
  if (text == "sync") {
    *out = CapSyncMode::kSync;
  } else if (text == "async") {
    *out = CapSyncMode::kAsync;
  } else if (text == "auto") {
    *out = CapSyncMode::kAuto;
  } else {
    // *out keeps its previous value here.
    return false;
  }
  return true;
}

std::string_view CapSyncModeName(CapSyncMode m) {
  switch (m) {
    case CapSyncMode::kSync:
      return "sync";
    case CapSyncMode::kAsync:
      return "async";
    case CapSyncMode::kAuto:
      return "auto";
  }
  // ParseCapSyncMode rejects this text, so it does not round-trip.
  return "unknown";
}

}  // namespace zr::proto::tcp::sniffer
