#include "proto/pcap/readahead.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "rt/task.h"

namespace zr::proto::pcap::detail {

bool Backlog::Next(pcap_pkthdr* h, const u_char** bytes) {
  // The chunk of the frame handed out last is kept until now: its bytes were in use till now.
  if (drop_front_) {
    chunks_.pop_front();
    pos_ = 0;
    drop_front_ = false;
  }
  if (chunks_.empty()) return false;
  const Chunk& c = *chunks_.front();
  pos_ = c.Get(pos_, h, bytes);
  if (pos_ >= c.end.load(std::memory_order_relaxed)) drop_front_ = true;
  return true;
}

bool Backlog::Empty() const { return chunks_.empty() || (drop_front_ && chunks_.size() == 1); }

void Backlog::Append(const pcap_pkthdr& h, const u_char* bytes) {
  const size_t need = Chunk::RecordSize(h.caplen);
  if (!chunks_.empty()) {
    Chunk& last = *chunks_.back();
    const size_t e = last.end.load(std::memory_order_relaxed);
    if (last.cap - e >= need) {
      last.end.store(last.Put(e, h, bytes), std::memory_order_relaxed);
      // The first chunk, read to its end, now has this frame to give.
      if (drop_front_ && chunks_.size() == 1) drop_front_ = false;
      return;
    }
  }
  auto c = std::make_unique<Chunk>(need);
  c->end.store(c->Put(0, h, bytes), std::memory_order_relaxed);
  c->sealed.store(true, std::memory_order_relaxed);
  chunks_.push_back(std::move(c));
}

void Backlog::Trim() {
  if (!chunks_.empty() && pos_ >= chunks_.front()->end.load(std::memory_order_relaxed)) {
    chunks_.pop_front();
    pos_ = 0;
  }
  std::erase_if(chunks_, [](const std::unique_ptr<Chunk>& c) {
    return c->end.load(std::memory_order_relaxed) == 0;
  });
}

ReadAhead::ReadAhead(pcap_t* p, Filter filter, const void* ctx, bool wake_per_frame,
                     const std::atomic<bool>* brk)
    : p_(p), filter_(filter), ctx_(ctx), wake_per_frame_(wake_per_frame), brk_(brk) {}

ReadAhead::~ReadAhead() {
  if (!finished_) (void)Finish();
}

void ReadAhead::Start() {
  thread_ = rt::Go("pcap-readahead", [this] { Run(); });
}

void ReadAhead::Run() {
  const int rc = pcap_loop(p_, 0, &ReadAhead::OnFrame, reinterpret_cast<u_char*>(this));
  std::string err = rc == -1 ? pcap_geterr(p_) : "";
  std::lock_guard lk(mu_);
  Seal();
  done_ = true;
  rc_ = rc;
  err_ = std::move(err);
  loop_cv_.notify_one();
}

// Runs inside pcap_loop on the reader: no exception may unwind through libpcap.
void ReadAhead::OnFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* ra = reinterpret_cast<ReadAhead*>(user);
  if (!ra->filter_ || ra->filter_(ra->ctx_, *h, bytes)) {
    try {
      ra->Keep(*h, bytes);
    } catch (...) {
      std::lock_guard lk(ra->mu_);
      if (!ra->reader_error_) ra->reader_error_ = std::current_exception();
      pcap_breakloop(ra->p_);
      return;
    }
  }
  // libpcap reads nothing more once the loop is broken, so the frame just kept is the last one.
  if (ra->stop_.load(std::memory_order_relaxed)) pcap_breakloop(ra->p_);
}

void ReadAhead::Keep(const pcap_pkthdr& h, const u_char* bytes) {
  const size_t need = Chunk::RecordSize(h.caplen);
  if (fill_ == nullptr || fill_->cap - fill_end_ < need) {
    std::unique_lock lk(mu_);
    NextChunk(lk, need);
  }
  fill_end_ = fill_->Put(fill_end_, h, bytes);
  // A file's chunk is read once sealed, so that the two threads never share a cache line per
  // frame; a pipe's frames are published one by one.
  if (wake_per_frame_) {
    // Paired with the loop's store of waiting_ and its load of end: one of the two sees the
    // other, so a waiting loop is never left asleep beside a published frame.
    fill_->end.store(fill_end_, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst)) {
      std::lock_guard lk(mu_);
      loop_cv_.notify_one();
    }
  }
}

void ReadAhead::NextChunk(std::unique_lock<std::mutex>& lk, size_t need) {
  Seal();
  // Once asked to stop, the frame in hand still goes somewhere: past the usual bound if need be.
  reader_cv_.wait(
      lk, [&] { return queue_.size() < kChunksAhead || stop_.load(std::memory_order_relaxed); });
  std::unique_ptr<Chunk> c;
  if (need <= kChunkBytes && !spare_.empty()) {
    c = std::move(spare_.back());
    spare_.pop_back();
    c->end.store(0, std::memory_order_relaxed);
    c->sealed.store(false, std::memory_order_relaxed);
  } else {
    c = std::make_unique<Chunk>(std::max(need, kChunkBytes));
  }
  fill_ = c.get();
  fill_end_ = 0;
  queue_.push_back(std::move(c));
}

void ReadAhead::Seal() {
  if (fill_ == nullptr) return;
  fill_->end.store(fill_end_, std::memory_order_release);
  fill_->sealed.store(true, std::memory_order_release);
  loop_cv_.notify_one();
}

ReadAhead::Take ReadAhead::NextSlow(pcap_pkthdr* h, const u_char** bytes) {
  for (;;) {
    if (cur_ && wake_per_frame_) {
      const size_t e = cur_->end.load(std::memory_order_seq_cst);
      if (pos_ < e) {
        seen_end_ = e;
        pos_ = cur_->Get(pos_, h, bytes);
        return Take::kFrame;
      }
    }
    std::unique_lock lk(mu_);
    if (cur_ && cur_->sealed.load(std::memory_order_acquire)) {
      // Sealed under the lock after its last frame: end is final.
      const size_t e = cur_->end.load(std::memory_order_relaxed);
      if (pos_ < e) {
        seen_end_ = e;
        lk.unlock();
        pos_ = cur_->Get(pos_, h, bytes);
        return Take::kFrame;
      }
      std::unique_ptr<Chunk> c = std::move(queue_.front());
      queue_.pop_front();
      // A chunk grown for an oversize frame is not kept.
      if (c->cap == kChunkBytes) spare_.push_back(std::move(c));
      cur_ = nullptr;
      pos_ = seen_end_ = prefetched_ = 0;
      reader_cv_.notify_one();
    }
    if (!cur_ && !queue_.empty()) {
      cur_ = queue_.front().get();
      cur_buf_ = cur_->buf.get();
      pos_ = seen_end_ = prefetched_ = 0;
      continue;
    }
    if (!cur_ && done_) return Take::kEnd;
    if (brk_->load(std::memory_order_relaxed)) return Take::kBreak;
    waiting_.store(true, std::memory_order_seq_cst);
    loop_cv_.wait(lk, [&] {
      if (brk_->load(std::memory_order_relaxed) || done_) return true;
      if (!cur_) return !queue_.empty();
      return cur_->sealed.load(std::memory_order_acquire) ||
             (wake_per_frame_ && cur_->end.load(std::memory_order_seq_cst) > pos_);
    });
    waiting_.store(false, std::memory_order_relaxed);
  }
}

void ReadAhead::Wake() {
  std::lock_guard lk(mu_);
  loop_cv_.notify_one();
}

Backlog ReadAhead::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lk(mu_);
      stop_.store(true, std::memory_order_relaxed);
      reader_cv_.notify_all();
    }
    thread_.join();
  }
  finished_ = true;
  const size_t pos = cur_ != nullptr && !queue_.empty() && queue_.front().get() == cur_ ? pos_ : 0;
  cur_ = nullptr;
  cur_buf_ = nullptr;
  pos_ = seen_end_ = prefetched_ = 0;
  fill_ = nullptr;
  spare_.clear();
  return Backlog(std::exchange(queue_, {}), pos);
}

bool MayUseSeveralCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure means more CPUs than the set can name.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

}  // namespace zr::proto::pcap::detail
