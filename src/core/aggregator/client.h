// Clients of the local aggregator agent: UDP datagrams, a lazily connected unix stream socket,
// and an in-memory client for tests, chosen by NewClient from a network name and an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"

namespace zr::core::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text, for log lines.
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  // True when every Write becomes one datagram, so the caller keeps each write within the
  // datagram limit.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection so that the next Write connects again.
  virtual void Reset() = 0;
  // The count written, or the error of the send.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view b) = 0;
};

// The error by which a client says that the OS has no such socket type (kind kUnsupported);
// address selection gives up on an address at once when it sees this kind.
const Error& ErrUnsupportedSocketType();

// The address that selects the in-memory client (whatever the network).
inline constexpr std::string_view kDummyAddress = "VER_orav_ovari";

// network: "auto" (a path starting with '/' is a unix socket, anything else UDP), "udp", "udp4",
// "udp6" or "unix". Any other network is a programming error (panics).
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                        std::string_view address);

// An unconnected datagram socket bound to an ephemeral port, sending to the resolved
// host:port. A host name is looked up.
[[nodiscard]] Result<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                        std::string_view address);

// Records the socket path; connects on the first Write. Never fails.
std::unique_ptr<Client> UnixClient(std::string_view path);

// What the in-memory client was given since NewClient last selected it. Tests only; no lock.
std::string& TestBuffer();

}  // namespace zr::core::aggregator
