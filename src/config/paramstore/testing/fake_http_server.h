// A scripted HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers it with
// what the handler returns. One request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zr::config::paramstore::testing {

// One parsed request. A header sent twice keeps only its last value, because HandleConn assigns
// into the map.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The name must be given in lower case, as the keys are stored that way. A missing header and
  // one with an empty value both read as "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // Held back this long before answering (a slow or silent service).
  std::chrono::milliseconds delay{0};
};

// One thread accepts connections and starts a worker for each, so the handler may run on several
// threads at once and must guard any state it shares. The destructor waits for all of these
// threads.
class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    // The bind above left the port at zero, which lets the system pick a free one; getsockname
    // reads back which it was.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set. A client may connect as soon as
    // the constructor returns, since the backlog holds it until accept runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHttpServer() {
    // Set before the shutdown, so that when accept fails Serve sees the flag and returns instead
    // of trying again. It also cuts short a delay in HandleConn.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // The accept thread is joined first: after that nothing adds to workers_, and the loop can
    // walk it without a lock.
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can inspect it while workers go on
  // recording.
  std::vector<RecordedRequest> Requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      workers_.emplace_back([this, fd] { HandleConn(fd); });
    }
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void HandleConn(int fd) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buf, static_cast<size_t>(n));
      // Searches all the data so far, as the blank line ending the headers may be split between
      // two reads.
      header_end = data.find("\r\n\r\n");
    }
    RecordedRequest r;
    std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last blank: "GET /a HTTP/1.1" gives "GET" and "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        // For a value of blanks only the search returns npos, and erase then clears the whole
        // text.
        v.erase(0, v.find_first_not_of(' '));
        r.headers[Lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The last read may have gone past the headers, so the body starts with those bytes and the
    // loop fetches only the rest.
    r.body = data.substr(header_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs and before the answer is sent, so a client that has its
      // answer will find the request in Requests(). The lock is released first, so the handler may
      // call Requests() itself.
      std::lock_guard g(mu_);
      requests_.push_back(r);
    }
    ScriptedResponse res = handler_(r);
    auto until = std::chrono::steady_clock::now() + res.delay;
    // Sleeps in short steps so that a long delay does not hold up the destructor.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason +
                      "\r\nContent-Length: " + std::to_string(res.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + res.body;
    size_t off = 0;
    // A write may take only part of the data, so off tracks what has gone out.
    while (off < out.size()) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, joined after it
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zr::config::paramstore::testing
