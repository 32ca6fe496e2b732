// Where the parameter store finds its region and credentials: the provider's standard sources, in
// its standard order.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/paramstore/http.h"
#include "config/paramstore/sigv4.h"
#include "rt/clock.h"
#include "rt/result.h"

namespace zr::config::paramstore {

// Environment lookup; tests pass a table instead of the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv ProcessEnv();

// Endpoints and limits of the credential sources; the defaults are the provider's.
struct SourceSettings {
  Getenv getenv;  // null: the process environment
  std::string imds_endpoint = "http://169.254.169.254";
  std::string container_endpoint = "http://169.254.170.2";
  std::string sts_endpoint;  // empty: https://sts.<region>.amazonaws.com
  std::chrono::milliseconds metadata_connect_timeout{1000};
  std::chrono::milliseconds metadata_total_timeout{5000};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
};

// One section of an INI-style shared file: key -> value.
using Profile = std::map<std::string, std::string>;
// Reads the section of `profile` from a shared credentials file (section "[name]") or config file
// (section "[profile name]", "[default]" for the default profile). Missing file or section: empty.
Profile ReadProfile(const std::string& path, const std::string& profile, bool config_file);
// Parses the text of such a file (exposed for tests).
Profile ParseProfile(std::string_view text, const std::string& profile, bool config_file);

// A region is a short lower-case word with digits and hyphens; anything else would change the
// host name the request goes to.
bool ValidRegion(std::string_view region);

// The region: AWS_REGION, AWS_DEFAULT_REGION, the shared config file, the instance metadata.
// Empty when none of them gives one.
std::string ResolveRegion(const SourceSettings& s);

// The credential chain: environment, shared credentials and config files, web identity, container
// endpoint, instance metadata. The first source that is configured decides: its error is returned.
[[nodiscard]] Result<Credentials> ResolveCredentials(const SourceSettings& s,
                                                     const std::string& region);

// Pieces of the chain, exposed for tests.
[[nodiscard]] Result<Credentials> ParseContainerCredentials(std::string_view body);
[[nodiscard]] Result<Credentials> ParseStsCredentials(std::string_view body);
// A full container-credentials URL must be https, or plain http to a loopback or the provider's
// container addresses.
bool AllowedContainerUrl(const Url& url);

}  // namespace zr::config::paramstore
