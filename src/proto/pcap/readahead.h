// Reading a capture file or stream ahead of the loop on a thread of its own: the reader runs
// libpcap's loop, filters, and copies every frame it keeps into large chunks; the loop's thread
// takes the frames from those chunks in order. Frames read but not yet taken stay in a backlog
// that the next read of the handle hands out first.
#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zr::proto::pcap::detail {

// The usual size of a chunk, and how many chunks the reader may fill ahead of the loop.
inline constexpr size_t kChunkBytes = 256 * 1024;
inline constexpr size_t kChunksAhead = 4;
inline constexpr size_t kPrefetchAhead = 2048;

// Frames back to back, each its pcap_pkthdr then its captured bytes, padded to 8 bytes. The
// reader appends and publishes `end`; the loop's thread reads below `end` only.
struct Chunk {
  explicit Chunk(size_t capacity)
      : cap(capacity), buf(std::make_unique_for_overwrite<uint8_t[]>(capacity)) {}
  static size_t RecordSize(uint32_t caplen) {
    return (sizeof(pcap_pkthdr) + size_t{caplen} + 7) & ~size_t{7};
  }
  // Writes one frame at `at` (room checked by the caller); returns the offset after it.
  size_t Put(size_t at, const pcap_pkthdr& h, const u_char* bytes) {
    std::memcpy(buf.get() + at, &h, sizeof h);
    std::memcpy(buf.get() + at + sizeof h, bytes, h.caplen);
    return at + RecordSize(h.caplen);
  }
  // Reads the frame at `at`; returns the offset after it.
  size_t Get(size_t at, pcap_pkthdr* h, const u_char** bytes) const {
    std::memcpy(h, buf.get() + at, sizeof *h);
    *bytes = buf.get() + at + sizeof *h;
    return at + RecordSize(h->caplen);
  }

  const size_t cap;
  const std::unique_ptr<uint8_t[]> buf;
  // Apart from what the loop reads for every frame: the reader stores end for every frame.
  alignas(64) std::atomic<size_t> end{0};
  std::atomic<bool> sealed{false};  // the reader adds nothing more
};

// Frames read from a source and not yet handed on, oldest first.
class Backlog {
 public:
  Backlog() = default;
  Backlog(std::deque<std::unique_ptr<Chunk>> chunks, size_t pos)
      : chunks_(std::move(chunks)), pos_(pos) {
    Trim();
  }
  Backlog(Backlog&&) = default;
  Backlog& operator=(Backlog&&) = default;

  bool Empty() const;
  // Takes the oldest frame. Its bytes stay valid until the next call on the backlog.
  bool Next(pcap_pkthdr* h, const u_char** bytes);
  // Adds a frame after the others.
  void Append(const pcap_pkthdr& h, const u_char* bytes);
  void Clear() {
    chunks_.clear();
    pos_ = 0;
  }

 private:
  // Drops the chunks read to their end, so that Empty() means no frame.
  void Trim();

  std::deque<std::unique_ptr<Chunk>> chunks_;
  size_t pos_ = 0;  // read offset in the first chunk
  bool drop_front_ = false;
};

// The reader thread and the chunks it fills, for one unlimited loop.
class ReadAhead {
 public:
  // Whether a frame passes the filter applied here.
  using Filter = bool (*)(const void* ctx, const pcap_pkthdr& h, const u_char* bytes);

  // `filter` may be null (libpcap filters, or nothing does). With `wake_per_frame` (a pipe or other
  // stream whose next frame may be long in coming) a waiting loop is woken for every frame rather
  // than for every full chunk. `brk` is the handle's break request, which wakes a waiting Take.
  ReadAhead(pcap_t* p, Filter filter, const void* ctx, bool wake_per_frame,
            const std::atomic<bool>* brk);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops and joins the reader when Finish was not called.
  ~ReadAhead();

  void Start();

  enum class Take : uint8_t { kFrame, kEnd, kBreak };
  // The next frame read ahead, waiting for it as needed. kEnd: the reader reached the end of the
  // input (or an error) and every frame was taken; kBreak: the break request is set. The bytes stay
  // valid until the next call.
  Take Next(pcap_pkthdr* h, const u_char** bytes) {
    if (pos_ < seen_end_) [[likely]] {
      // The frames were written on another core: ask for them well before they are read.
      const size_t ahead = std::min(pos_ + kPrefetchAhead, seen_end_);
      while (prefetched_ < ahead) {
        __builtin_prefetch(cur_buf_ + prefetched_);
        prefetched_ += 64;
      }
      std::memcpy(h, cur_buf_ + pos_, sizeof *h);
      *bytes = cur_buf_ + pos_ + sizeof *h;
      pos_ += Chunk::RecordSize(h->caplen);
      return Take::kFrame;
    }
    return NextSlow(h, bytes);
  }

  // Wakes a waiting Next (after the break request was set).
  void Wake();

  // Stops the reader after the frame it holds and joins it; returns every frame it read that was
  // not taken, in order.
  Backlog Finish();

  // The reader's end, valid after Next returned kEnd or after Finish: whether libpcap's loop
  // returned, its result, the error text of a result of -1, and an exception the reader caught.
  bool ReaderDone() const { return done_; }
  int ReaderResult() const { return rc_; }
  const std::string& ReaderErrorText() const { return err_; }
  std::exception_ptr ReaderException() const { return reader_error_; }

 private:
  static void OnFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  void Run();
  void Keep(const pcap_pkthdr& h, const u_char* bytes);
  // Seals the chunk being filled and starts one with room for `need` bytes (under mu_).
  void NextChunk(std::unique_lock<std::mutex>& lk, size_t need);
  // Publishes the chunk being filled as complete (under mu_).
  void Seal();
  Take NextSlow(pcap_pkthdr* h, const u_char** bytes);

  pcap_t* const p_;
  const Filter filter_;
  const void* const ctx_;
  const bool wake_per_frame_;
  const std::atomic<bool>* const brk_;

  // The reader's own: the chunk it fills and the offset in it. Each thread's own fields sit on
  // cache lines of their own.
  alignas(64) Chunk* fill_ = nullptr;
  size_t fill_end_ = 0;

  // The loop's own: the chunk it reads (the queue's first), its bytes, its offset, and the end
  // last seen.
  alignas(64) Chunk* cur_ = nullptr;
  const uint8_t* cur_buf_ = nullptr;
  size_t pos_ = 0;
  size_t seen_end_ = 0;
  size_t prefetched_ = 0;  // bytes of the chunk asked for ahead of the reading

  alignas(64) std::atomic<bool> stop_{false};  // the reader stops after the frame it holds
  std::atomic<bool> waiting_{false};           // the loop waits for the reader

  alignas(64) std::mutex mu_;
  std::condition_variable loop_cv_;    // the loop waits for frames
  std::condition_variable reader_cv_;  // the reader waits for room
  // Guarded by mu_: chunks in order (the loop reads the first, the reader fills the last), chunks
  // ready for reuse, and the reader's end.
  std::deque<std::unique_ptr<Chunk>> queue_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  bool done_ = false;
  int rc_ = 0;
  std::string err_;
  std::exception_ptr reader_error_;

  std::jthread thread_;
  bool finished_ = false;
};

// Whether the process may run on more than one CPU: only then does reading ahead pay.
bool MayUseSeveralCpus();

}  // namespace zr::proto::pcap::detail
