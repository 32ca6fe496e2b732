/*
 * Resolves options from arguments, environment, JSON files and parameter store, strongest first,
 * over built-in defaults. ParseFrom makes two passes over one FlagSet: a trial finds which bundles
 * each level selects, then the real pass applies the values level by level. Precedence rests on
 * the set marks: setMultiple and readJsonBuffer leave a marked flag alone, so a stronger source
 * must run earlier. sources_ records where a value came from, for SourceOf and CurrentConfig.
 * Arguments, environment, output and exit go through the io hooks.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "rt/process.h"
#include "rt/text.h"

extern char** environ;

namespace zr::config {
namespace {

// A configuration file is a small JSON object; anything bigger is a mistake, not a config.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

std::vector<std::string>& ProcessArgs() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

// Empty items are kept: "a," gives "a" and "", because the loop runs once more when start equals
// the size. Callers that open files skip them.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The comma-separated paths with every relative one made absolute against the working directory,
// so that what is read, reported and named in errors does not depend on where the process runs.
std::string AbsolutePaths(const std::string& list) {
  std::string out;
  bool first = true;
  for (const auto& path : SplitComma(list)) {
    if (!first) out += ',';
    first = false;
    if (path.empty() || path.front() == '/') {
      out += path;
      continue;
    }
    std::error_code ec;
    // Normalizing is purely textual: under /srv, "conf/../a.json" becomes "/srv/a.json", with no
    // symbolic link resolved. On failure the path stays as given.
    auto abs = std::filesystem::absolute(path, ec);
    out += ec ? path : abs.lexically_normal().string();
  }
  return out;
}

// The text an option gets from a JSON member: strings as they are, booleans as true/false,
// numbers through their shortest float text (so 8388608 reads as 8.388608e+06), and arrays of
// scalars joined by "," (the list kind's text form).
Result<std::string> JsonText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return rt::FloatText(double(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return rt::FloatText(double(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return rt::FloatText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        // Checked before the recursive call, which would accept a nested array, so the recursion
        // goes one level deep. ["a",true] gives "a,true" and [] gives "".
        if (e.is_array() || e.is_object() || e.is_null()) return Err("unsupported JSON value");
        auto t = JsonText(e);
        if (!t) return t;
        if (!first) out += ',';
        first = false;
        out += *t;
      }
      return out;
    }
    default:
      return Err("unsupported JSON value");
  }
}

}  // namespace

// Turns environment entries into option names. With prefix APP, "APP_CONFIG_FILE=/x=y" gives
// config-file the text "/x=y", since only the first '=' splits. When two entries fold to the same
// name, the later one wins.
std::map<std::string, std::string> Normalize(std::string_view prefix,
                                             const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  std::string head = std::string(prefix) + "_";
  for (const auto& e : env) {
    if (e.compare(0, head.size(), head) != 0) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(head.size(), eq - head.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

std::string MaskUserinfo(std::string_view uri) {
  size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start || at >= end) return std::string(uri);
  std::string out(uri.substr(0, start));
  out += kSensitiveText;
  out += uri.substr(at);
  return out;
}

// The default hooks act on the real process. Arguments and environment are fetched when a hook
// runs, so SetCommandLine may come after construction.
Config::Config() {
  io.out = [](std::string_view s) { rt::WriteAll(1, s); };
  io.exit = [](int code) { rt::Exit(code); };
  io.environ = ProcessEnviron;
  io.args = [] { return ProcessArgs(); };
}

// Builds the flag set once, so options registered through Flags() survive repeated parses, while
// bundle hits and sources start empty each time.
void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    flags_->Var(std::make_shared<StringValue>(&ConfigFile), "config-file",
                "Read configuration from this array of files");
    flags_->Var(std::make_shared<StringValue>(&ParameterStorePrefix), "parameter-store-prefix",
                "Parameter store prefixes comma separated");
    flags_->Var(std::make_shared<BoolValue>(&version_), "version", "Show version and exit");
    flags_->Var(std::make_shared<BoolValue>(&build_version_), "build-version",
                "Show build version and exit");
    flags_->Var(std::make_shared<BoolValue>(&help_), "help", "Show this usage message");
    flags_->Var(std::make_shared<BoolValue>(&help_), "h", "Show this usage message");
    flags_->Var(std::make_shared<BoolValue>(&help_json_), "help-json",
                "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    // Names passed to AddSensitive before the flag set exists are dropped here, so call Flags()
    // first.
    sensitive_.clear();
  }
  bundles_.clear();
  sources_.clear();
}

FlagSet& Config::Flags() {
  if (!flags_) Init();
  return *flags_;
}

void Config::AddHidden(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::AddSensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

void Config::AddMaskedUserinfo(const std::vector<std::string>& names) {
  masked_userinfo_.insert(names.begin(), names.end());
}

bool Config::IsSensitive(std::string_view name) const { return sensitive_.count(name) > 0; }

bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

std::string Config::ShownValue(const Flag& f) const {
  if (IsSensitive(f.name)) return kSensitiveText;
  if (masked_userinfo_.count(f.name)) return MaskUserinfo(f.value->String());
  return f.value->String();
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const Flag& f) {
    out[f.name] = CurrentOption{ShownValue(f), SourceOf(f.name), IsSensitive(f.name)};
  });
  return out;
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

std::string Config::UsageText(bool show_hidden) {
  if (!flags_) Init();  // a listing leaves the source records as they are
  std::string out = rt::Sprintf("%s is %s\n\n", Name, Synopsis);
  flags_->VisitAll([&](const Flag& f) {
    if (!show_hidden && IsHidden(f.name)) return;
    // Name and default fill a 30-character column: port with default 9121 takes 14 characters and
    // gets 16 spaces. A longer entry puts its usage text on the next line.
    std::string s = rt::Sprintf("  -%s=%q", f.name, f.def_value);
    if (s.size() <= 30) {
      s.append(30 - s.size(), ' ');
    } else {
      s += '\n';
      s.append(30, ' ');
    }
    out += s;
    out += ' ';
    out += f.usage;
    out += '\n';
  });
  out += "\n  Flag                         Current value\n";
  out.append(44, '-');
  out += '\n';
  flags_->VisitAll([&](const Flag& f) {
    if (!show_hidden && IsHidden(f.name)) return;
    rt::AppendF(out, "  -%-27s %q\n", f.name, ShownValue(f));
  });
  return out;
}

void Config::Usage(bool show_hidden) { io.out(UsageText(show_hidden)); }

std::string Config::marshal(bool show_hidden) {
  if (!flags_) Init();
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["version"] = Version;
  if (!Synopsis.empty()) j["synopsis"] = Synopsis;
  j["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const Flag& f) {
    bool hidden = IsHidden(f.name);
    if (!show_hidden && hidden) return;
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["description"] = f.usage;
    o["default"] = f.def_value;
    if (show_hidden) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  j["options"] = std::move(options);
  // With the replace handler, invalid UTF-8 in a text becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string Config::MarshalJSON() { return marshal(true); }

void Config::UsageJSON(bool show_hidden, bool indent) {
  std::string text = marshal(show_hidden);
  if (indent) {
    auto j = nlohmann::ordered_json::parse(text);
    text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  io.out(text);
}

// Applies one source's values, passing over options marked before the call. A failing value does
// not stop the rest; the last error is returned, and the caller decides whether it counts.
Status Config::setMultiple(std::string_view source,
                           const std::map<std::string, std::string>& values) {
  std::set<std::string> already = flags_->Marks();
  Status last = Ok();
  for (const auto& [name, text] : values) {
    if (already.count(name)) continue;
    if (auto s = flags_->Set(name, text); !s) {
      last = s;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  if (!flags_) Init();
  std::map<std::string, std::string> direct, from_bundles;
  flags_->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    // A bundle that already has a selection is left alone. The settings of a newly selected one
    // are applied after the direct values, whose marks then protect them, so a value given by name
    // beats a bundle's.
    if (auto* b = dynamic_cast<Bundle*>(f.value.get())) {
      if (!b->Selected().empty()) return;
      if (!b->Set(it->second)) return;
      for (auto& [k, v] : b->Get()) from_bundles.emplace(k, v);
      return;
    }
    direct[f.name] = it->second;
  });
  (void)setMultiple(source, direct);
  (void)setMultiple(source, from_bundles);
}

// Stores under level the settings of the bundles marked at this point. counted keeps a bundle
// chosen on the command line from being recorded again for the environment or a file. Within a
// level, the first bundle visited keeps a shared option.
void Config::recordBundles(const std::string& level, std::set<std::string>* counted) {
  flags_->Visit([&](const Flag& f) {
    auto* b = dynamic_cast<Bundle*>(f.value.get());
    if (!b || counted->count(f.name) || b->Selected().empty()) return;
    counted->insert(f.name);
    for (auto& [k, v] : b->Get()) bundles_[level].emplace(k, v);
  });
}

// The trial pass, which fills bundles_. Marks are reset between levels so that recordBundles does
// not see flags marked by the level before. Apart from ConfigFile, option values stay as the trial
// left them; with the marks back, the real pass can set them again.
Status Config::collectBundleHits(const std::vector<std::string>& args,
                                 const std::string& cmd_source) {
  const std::set<std::string> saved_marks = flags_->Marks();
  const std::string saved_config_file = ConfigFile;
  const auto saved_sources = sources_;
  std::set<std::string> counted;
  auto finish = [&](Status s) {
    flags_->RestoreMarks(saved_marks);
    ConfigFile = saved_config_file;
    sources_ = saved_sources;
    return s;
  };
  if (auto s = flags_->Parse(args); !s) return finish(s);
  recordBundles(cmd_source, &counted);
  flags_->RestoreMarks(saved_marks);

  (void)setMultiple(kSourceEnviron, Normalize(EnvPrefix, io.environ()));
  recordBundles(kSourceEnviron, &counted);
  flags_->RestoreMarks(saved_marks);

  if (!ConfigFile.empty()) {
    for (const auto& path : SplitComma(ConfigFile)) {
      if (path.empty()) continue;
      // The trial's own config-file mark is already rolled back, so unless it was marked before
      // the parse, a file that cannot be opened is passed over here and left to the real pass.
      if (auto s = readFile(path); !s) return finish(s);
    }
    recordBundles(kSourceCfgfile, &counted);
  }
  return finish(Ok());
}

Status Config::readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (flags_->IsSet("config-file")) {
      return Err(rt::Sprintf("open %s: %s", path, std::strerror(err)));
    }
    return Ok();
  }
  // A directory opens but never reads: when config-file names one it is an error, not a file
  // without settings.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    if (flags_->IsSet("config-file")) return Err(rt::Sprintf("read %s: is a directory", path));
    return Ok();
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Ok();  // unreadable: passed over like a missing file
    }
    if (n == 0) break;
    // Checked before appending, so bytes never grows past 16777216; a file of exactly that size is
    // accepted.
    if (bytes.size() + size_t(n) > kMaxConfigFileBytes) {
      close(fd);
      return Err(rt::Sprintf("%s: file is larger than %d bytes", path, kMaxConfigFileBytes));
    }
    bytes.append(buf, size_t(n));
  }
  close(fd);
  return readJsonBuffer(path, bytes);
}

Status Config::readJsonBuffer(const std::string& path, std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Err(rt::Sprintf("%s: %s", path, e.what()));
  }
  if (!doc.is_object()) return Err(rt::Sprintf("%s: not a JSON object", path));
  for (const auto& [name, value] : doc.items()) {
    // Skips options that a stronger source or an earlier file has set: with "a.json,b.json", a
    // value in a.json beats the same option in b.json.
    if (flags_->IsSet(name)) continue;
    auto text = JsonText(value);
    Status s = text ? flags_->Set(name, *text) : Status(tl::unexpected(text.error()));
    if (!s) {
      if (s.error().Is(ErrorKind::kUnknownName)) continue;
      // Name the file and the option so that an operator can find the bad line.
      return Err(rt::Sprintf("%s: option %s: %s", path, name, s.error()));
    }
    sources_[name] = kSourceCfgfile;
  }
  return Ok();
}

Status Config::Parse() { return ParseFrom(io.args(), kSourceCmdline); }

Status Config::Parse(const std::vector<std::string>& args) { return ParseFrom(args, kSourceArgs); }

Status Config::ParseFrom(const std::vector<std::string>& args, const std::string& source) {
  Init();
  // Normalize expects the first '=' of an entry to follow the prefix; a prefix containing one
  // would break its length arithmetic.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Err("invalid character in environment prefix: '='");
  }
  if (auto s = collectBundleHits(args, source); !s) return s;

  ParameterStoreReader reader;
  // The trial has already left any prefix it found in ParameterStorePrefix, so a client that
  // cannot be made fails the parse before the real pass starts.
  if (!ParameterStorePrefix.empty()) {
    if (!parameter_store) return Err("Failed to create ssm client");
    auto made = parameter_store();
    if (!made) return tl::unexpected(made.error());
    if (!*made) return Err("Failed to create ssm client");
    reader = std::move(*made);
  }

  // Bundles go first here because Parse below overwrites them with arguments given by name; the
  // environment and file levels apply direct values first and rely on the marks.
  if (auto s = setMultiple(source, bundles_[source]); !s) return s;

  // FlagSet::Parse does not fill sources_, so the texts before and after are compared. An argument
  // repeating the text its option already had keeps the recorded source.
  std::map<std::string, std::string> before;
  flags_->Visit([&](const Flag& f) { before[f.name] = f.value->String(); });
  if (auto s = flags_->Parse(args); !s) return s;
  flags_->Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    std::string old = it == before.end() ? std::string() : it->second;
    if (f.value->String() != old) sources_[f.name] = source;
  });

  if (version_) {
    io.out(rt::Sprintf("%s version %v\n", Name, Version));
    io.exit(0);
    // io.exit can be replaced by a hook that returns; leaving here then keeps the weaker sources
    // from being applied.
    return Ok();
  }
  if (build_version_) {
    io.out(BuildVersion + "\n");
    io.exit(0);
    return Ok();
  }

  (void)setMultiple(kSourceEnviron, Normalize(EnvPrefix, io.environ()));
  // Comes after the variables themselves, so one that names an option directly beats a bundle.
  // Errors in those are dropped, but a bundle value that cannot be set ends the parse.
  if (auto s = setMultiple(kSourceEnviron, bundles_[kSourceEnviron]); !s) return s;

  if (!ConfigFile.empty()) {
    ConfigFile = AbsolutePaths(ConfigFile);
    // SplitComma returns copies, so a file that itself sets config-file does not change the list
    // being read.
    for (const auto& path : SplitComma(ConfigFile)) {
      if (path.empty()) continue;
      if (auto s = readFile(path); !s) return s;
    }
  }
  if (auto s = setMultiple(kSourceCfgfile, bundles_[kSourceCfgfile]); !s) return s;

  if (reader) {
    auto params = reader(ParameterStorePrefix);
    if (!params) return tl::unexpected(params.error());
    (void)setMultiple(kSourceParamStore, *params);
  }

  // Help comes after the sources so that the usage text shows the values in effect. With both
  // flags given, the JSON form wins.
  if (help_json_) {
    UsageJSON(false, false);
    io.exit(0);
  } else if (help_) {
    Usage(false);
    io.exit(0);
  }
  return Ok();
}

Config& Global() {
  static auto* c = new Config();  // lives until _exit: tasks read options during shutdown
  return *c;
}

void SetCommandLine(int argc, char** argv) {
  auto& args = ProcessArgs();
  args.clear();
  // argv[0], the program name, is skipped; clearing first lets a repeated call replace the list.
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
}

const std::vector<std::string>& CommandLine() { return ProcessArgs(); }

}  // namespace zr::config
