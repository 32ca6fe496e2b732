// The process-wide option registry: every setting of the agent is a named option with a value,
// the source that set it and a sensitivity mark. Options are filled, in order of precedence, from
// the command line, the environment, the JSON configuration files, the cloud parameter store and
// (later, by the agent) the configuration fetched from the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/flagset.h"
#include "config/value.h"
#include "rt/result.h"

namespace zr::config {

// Source names as recorded and reported.
inline constexpr char kSourceCmdline[] = "cmdline";
inline constexpr char kSourceArgs[] = "args";
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceParamStore[] = "awsps";
inline constexpr char kSourceAPI[] = "api";

inline constexpr char kSensitiveText[] = "<sensitive>";

struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// The cloud parameter store: option name -> value from every prefix of a comma-separated list,
// earlier prefixes and pages winning.
using ParameterStoreReader =
    std::function<Result<std::map<std::string, std::string>>(const std::string& prefixes)>;
// Makes the store's client when a prefix is set; its error ends the parse.
using ParameterStoreFactory = std::function<Result<ParameterStoreReader>()>;

// Names in environment order: "PREFIX_SOME_NAME=v" sets "some-name"; a later entry wins.
std::map<std::string, std::string> Normalize(std::string_view prefix,
                                             const std::vector<std::string>& environ);

// Replaces the userinfo of a URI ("scheme://user:pass@host/...") with "<sensitive>".
std::string MaskUserinfo(std::string_view uri);

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated JSON files; the variable of config-file
  std::string EnvPrefix;             // "BM" reads "BM_<option>"
  std::string ParameterStorePrefix;  // the variable of parameter-store-prefix
  std::string BuildVersion;

  // What the registry touches outside itself; tests replace these.
  struct Io {
    std::function<void(std::string_view)> out;          // standard output
    std::function<void(int)> exit;                      // ends the process; must not return
    std::function<std::vector<std::string>()> environ;  // "NAME=value" entries
    std::function<std::vector<std::string>()> args;     // command line after the program name
  };
  Io io;
  // The cloud parameter store; none installed means "Failed to create ssm client" when a
  // prefix is set.
  ParameterStoreFactory parameter_store;

  // Makes the option set and the registry's own options on the first call; every call empties
  // the source and bundle records.
  void Init();

  // The option set; agents register most options on it directly.
  FlagSet& Flags();

  // Registers an option bound to *p, whose current value is the default. The type chooses the
  // kind: bool, int64_t, uint64_t, double, std::string, nanoseconds; a Value object is used
  // directly; another integer type or an enum goes through the 64-bit kind of its signedness.
  template <class T>
  void Add(T* p, std::string name, std::string usage) {
    if (!flags_) Init();
    if constexpr (std::is_same_v<T, bool>) {
      flags_->Var(std::make_shared<BoolValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_same_v<T, int64_t>) {
      flags_->Var(std::make_shared<IntValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      flags_->Var(std::make_shared<UintValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_same_v<T, double>) {
      flags_->Var(std::make_shared<FloatValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_same_v<T, std::string>) {
      flags_->Var(std::make_shared<StringValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      flags_->Var(std::make_shared<DurationValue>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_base_of_v<Value, T>) {
      flags_->Var(static_cast<Value*>(p), std::move(name), std::move(usage));
    } else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && !std::is_same_v<T, bool>)) {
      flags_->Var(std::make_shared<IntegralValue<T>>(p), std::move(name), std::move(usage));
    } else {
      static_assert(sizeof(T) == 0, "variable type not supported for option");
    }
  }

  void AddHidden(const std::vector<std::string>& names);
  void AddSensitive(const std::vector<std::string>& names);
  // Options holding a URI whose userinfo (a proxy password) is masked wherever values are shown.
  void AddMaskedUserinfo(const std::vector<std::string>& names);
  const std::vector<std::string>& Hidden() const { return hidden_; }
  bool IsSensitive(std::string_view name) const;

  // Every option, hidden ones included, with its shown value and source.
  CurrentOptions CurrentConfig() const;
  // The source that set `name`, or "".
  std::string SourceOf(std::string_view name) const;

  // The usage text, and the JSON form, on standard output.
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden, bool indent);
  std::string UsageText(bool show_hidden);
  std::string MarshalJSON();

  // Fills the options from every source (the process's command line), or with `args` in its
  // place (source "args"). Version, build-version, help-json and help end the process with 0.
  [[nodiscard]] Status Parse();
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // Fills options not yet set from `values`; unknown names and rejected values are dropped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

 private:
  [[nodiscard]] Status ParseFrom(const std::vector<std::string>& args, const std::string& source);
  [[nodiscard]] Status setMultiple(std::string_view source,
                                   const std::map<std::string, std::string>& values);
  [[nodiscard]] Status collectBundleHits(const std::vector<std::string>& args,
                                         const std::string& cmd_source);
  void recordBundles(const std::string& level, std::set<std::string>* counted);
  [[nodiscard]] Status readFile(const std::string& path);
  [[nodiscard]] Status readJsonBuffer(const std::string& path, std::string_view bytes);
  std::string marshal(bool show_hidden);
  std::string ShownValue(const Flag& f) const;
  bool IsHidden(std::string_view name) const;

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> masked_userinfo_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string, std::less<>> sources_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The one registry of the process.
Config& Global();

// Keeps the process's arguments (after the program name) for Parse; main calls it first.
void SetCommandLine(int argc, char** argv);
const std::vector<std::string>& CommandLine();

}  // namespace zr::config
