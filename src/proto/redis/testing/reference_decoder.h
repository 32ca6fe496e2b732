// The request rules written out plainly, as the oracle the decoder is checked against (the
// differential fuzz target and the decoder's table tests): every value is read with getMsg, byte by
// byte through the stream reader and built whole, and the command is taken out of it afterwards.
// Nothing here is tuned for speed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/redis/digester.h"
#include "core/ident/ident.h"
#include "proto/query/query.h"
#include "proto/redis/decoder.h"
#include "proto/redis/query_event.h"
#include "proto/redis/text.h"
#include "proto/tcp/handler.h"
#include "proto/tcp/reader.h"

namespace zr::proto::redis::testing {

// A connection handler with the decoder's outward behaviour (states, saved offset, results,
// events), built on getMsg.
class ReferenceDecoder final : public tcp::TcpConnectionHandler {
 public:
  ReferenceDecoder(query::QueryEventChannel* events, bool full_text)
      : events_(events), full_text_(full_text) {}

  void OnClear() override {
    origin_.clear();
    ResetSteps();
  }
  void OnConninfo(const tcp::ConnInfo&) override {}
  void OnReset() override { ResetSteps(); }

  tcp::DecoderResponse OnRequest(tcp::Time ts,
                                          tcp::TcpReader* r) override {
    if (origin_.empty() && r != nullptr && r->PayloadStats().packets > 0) {
      origin_ = r->GetOrigin();
    }
    if (state_ == ST_INIT) state_ = ST_RESET;
    if (r == nullptr) {
      offset_.Reset();
      Send(ts);
      return tcp::DecoderDone;
    }
    // After a corrupt value the rest of the turn is not commands.
    if (state_ == ST_CORRUPTED) {
      r->Clear();
      return tcp::DecoderDone;
    }
    if (state_ == ST_REQ_PROCESSING) {
      r->SetOffset(offset_);
    } else {
      state_ = ST_REQ_PROCESSING;
    }
    ts_ = ts;
    return ProcessLoop(r);
  }

  tcp::DecoderResponse OnResponse(tcp::Time ts,
                                           tcp::TcpReader*) override {
    Send(ts);
    return tcp::DecoderDone;
  }

  RedisTransactionState State() const { return state_; }
  tcp::Offset StartingOffset() const { return offset_; }
  size_t PendingEvents() const { return pending_.size(); }

 private:
  tcp::DecoderResponse ProcessLoop(tcp::TcpReader* r) {
    while (r->PayloadStats().readableBytes > 0) {
      RedisPacket p = getMsg(r, 0);
      switch (p.msg) {
        case kMsgIncomplete:
          offset_ = r->TrimAndSave();
          return tcp::DecoderNeedMore;
        case kMsgLineEnd:
          break;
        case kMsgString:
          Add(p.str, {});
          break;
        case kMsgArray: {
          // A first element that is an array holds the command in its place.
          const RedisPacket* a = &p;
          while (!a->array.empty() && a->array[0].msg == kMsgArray) a = &a->array[0];
          if (a->array.empty()) break;
          const RedisPacket& head = a->array[0];
          if (head.msg != kMsgString) return Corrupt();
          std::vector<std::string> args;
          for (size_t k = 1; k < a->array.size(); k++) {
            const RedisPacket& e = a->array[k];
            if (e.msg == kMsgString) {
              args.push_back(e.str);
            } else if (e.msg == kMsgInteger) {
              args.push_back(std::to_string(e.integer));
            } else {
              args.emplace_back("?");
            }
          }
          Add(head.str, args);
          break;
        }
        default:
          return Corrupt();
      }
    }
    state_ = ST_REQ_PROCESSED;
    offset_.Reset();
    r->Clear();
    return tcp::DecoderDone;
  }

  tcp::DecoderResponse Corrupt() {
    state_ = ST_CORRUPTED;
    offset_.Reset();
    return tcp::DecoderDone;
  }

  void Add(const std::string& cmd, const std::vector<std::string>& args) {
    auto [verb, digest] = core::digest::redis::Digest(cmd, args);
    if (verb.empty()) return;
    const uint64_t id = core::ident::IDFromString(digest);
    pending_.push_back(std::make_shared<QueryEvent>(
        id, origin_, std::move(verb), full_text_ ? CommandText(cmd, args) : std::string(),
        std::move(digest), ts_, full_text_ ? std::string_view() : kSamplingDisabled));
  }

  void Send(tcp::Time end) {
    if (pending_.empty()) return;
    if (tcp::IsNoTime(end)) end = pending_.back()->Timestamp();
    for (auto& ev : pending_) {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(end - ev->Timestamp());
      if (d < std::chrono::nanoseconds(1000) || d >= std::chrono::seconds(1)) {
        d = std::chrono::nanoseconds(1000);
      }
      ev->SetDuration(d);
      if (events_ != nullptr) events_->Send(std::move(ev));
    }
    pending_.clear();
  }

  void ResetSteps() {
    offset_.Reset();
    Send(tcp::kNoTime);
    state_ = origin_.empty() ? ST_INIT : ST_RESET;
  }

  RedisTransactionState state_ = ST_INIT;
  tcp::Offset offset_;
  tcp::Time ts_{};
  std::string origin_;
  std::vector<std::shared_ptr<QueryEvent>> pending_;
  query::QueryEventChannel* events_;
  bool full_text_;
};

}  // namespace zr::proto::redis::testing
