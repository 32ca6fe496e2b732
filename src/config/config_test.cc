#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace zr::config {
namespace {

struct ExitCalled {
  int code;
};

// A registry with a few options of each kind, its output captured and its exits turned into
// exceptions.
class OptionRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    Reset();
  }
  // A fresh registry and fresh variables: a registry parses once in a process's life.
  void Reset() {
    buflen_ = 8388608;
    max_conn_ = 8000;
    token_.clear();
    proxy_.clear();
    dry_ = false;
    slice_.Assign({"unix:///x", "127.0.0.1:8034"});
    timeout_ = std::chrono::seconds(5);
    out_.clear();
    cfg_ = std::make_unique<Config>();
    cfg_->Name = "prog";
    cfg_->Version = "1.2.3";
    cfg_->Synopsis = "a test program";
    cfg_->EnvPrefix = "BM";
    cfg_->BuildVersion = "# Built today at 0123456789abcdef0123456789abcdef01234567";
    cfg_->ConfigFile = Path("a.conf") + "," + Path("b.conf");
    cfg_->io.out = [this](std::string_view s) { out_ += s; };
    cfg_->io.exit = [](int code) { throw ExitCalled{code}; };
    cfg_->io.environ = [this] { return env_; };
    cfg_->io.args = [this] { return args_; };
    cfg_->Init();
    cfg_->Flags().Var(std::make_shared<IntValue>(&buflen_), "capture-buflen", "Buffer size");
    cfg_->Flags().Var(std::make_shared<IntValue>(&max_conn_), "max-conn", "Track at most");
    cfg_->Flags().Var(std::make_shared<StringValue>(&token_), "api-token", "The token");
    cfg_->Flags().Var(std::make_shared<StringValue>(&proxy_), "proxy-uri", "The proxy");
    cfg_->Flags().Var(std::make_shared<BoolValue>(&dry_), "dry-run", "Mute");
    cfg_->Add(&slice_, "aggr-uri", "Aggregators");
    cfg_->Add(&timeout_, "robust-timeout", "Timeout");
    cfg_->AddHidden({"dry-run", "robust-timeout"});
    cfg_->AddSensitive({"api-token"});
    cfg_->AddMaskedUserinfo({"proxy-uri"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& body) {
    std::ofstream(Path(name)) << body;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Config> cfg_;
  std::string out_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  int64_t buflen_ = 8388608;
  int64_t max_conn_ = 8000;
  std::string token_;
  std::string proxy_;
  bool dry_ = false;
  StringSlice slice_{{"unix:///x", "127.0.0.1:8034"}};
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(5);
};

TEST_F(OptionRegistryTest, UsageTextPadsToThirtyColumnsAndHidesHiddenOptions) {
  int64_t a = 1234, b = 1234;
  // "  -" + name + "=" + "\"1234\"": 20 letters make exactly 30 characters, 21 make 31.
  cfg_->Flags().Var(std::make_shared<IntValue>(&a), "abcdefghijklmnopqrst", "fits");
  cfg_->Flags().Var(std::make_shared<IntValue>(&b), "abcdefghijklmnopqrstu", "wraps");
  token_ = "s3cret";
  proxy_ = "http://user:pw@proxy:3128/";
  std::string text = cfg_->UsageText(false);
  EXPECT_EQ(text.rfind("prog is a test program\n\n", 0), 0u);
  EXPECT_NE(text.find("\n  -abcdefghijklmnopqrst=\"1234\" fits\n"), std::string::npos);
  EXPECT_NE(text.find("\n  -abcdefghijklmnopqrstu=\"1234\"\n" + std::string(31, ' ') + "wraps\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  -capture-buflen=\"8388608\"    Buffer size\n"), std::string::npos);
  EXPECT_NE(
      text.find("\n\n  Flag                         Current value\n" + std::string(44, '-') + "\n"),
      std::string::npos);
  EXPECT_NE(text.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n  -proxy-uri                   \"http://<sensitive>@proxy:3128/\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  -aggr-uri                    \"unix:///x,127.0.0.1:8034\"\n"),
            std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("pw@"), std::string::npos);
  for (const char* hidden : {"-h=", "build-version", "dry-run", "robust-timeout"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  std::string all = cfg_->UsageText(true);
  for (const char* hidden :
       {"  -h=", "  -build-version=", "  -dry-run=", "  -robust-timeout=\"5s\""}) {
    EXPECT_NE(all.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(OptionRegistryTest, JsonFormListsPublicOptionsOrEveryOptionWithItsScope) {
  cfg_->UsageJSON(false, false);
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.back(), '\n');
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1);
  EXPECT_EQ(out_.rfind("{\"name\":\"prog\",\"version\":\"1.2.3\",\"synopsis\":\"a test program\","
                       "\"buildVersion\":\"# Built today at ",
                       0),
            0u);
  auto pub = nlohmann::json::parse(out_);
  std::vector<std::string> names;
  for (const auto& o : pub["options"]) {
    names.push_back(o["name"]);
    EXPECT_FALSE(o.contains("scope"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"aggr-uri", "api-token", "capture-buflen",
                                             "config-file", "help", "help-json", "max-conn",
                                             "parameter-store-prefix", "proxy-uri", "version"}));
  EXPECT_EQ(
      pub["options"][0].dump(),
      R"({"default":"unix:///x,127.0.0.1:8034","description":"Aggregators","name":"aggr-uri"})");

  auto all = nlohmann::json::parse(cfg_->MarshalJSON());
  EXPECT_EQ(all["options"].size(), 14u);
  for (const auto& o : all["options"]) {
    bool hidden = o["name"] == "h" || o["name"] == "build-version" || o["name"] == "dry-run" ||
                  o["name"] == "robust-timeout";
    EXPECT_EQ(o["scope"], hidden ? "hidden" : "public") << o["name"];
  }

  out_.clear();
  cfg_->Synopsis.clear();
  cfg_->UsageJSON(true, true);
  EXPECT_EQ(
      out_.rfind("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n  \"buildVersion\"", 0), 0u);
}

// One case per source ladder: which sources name capture-buflen, and which must win.
TEST_F(OptionRegistryTest, SourcesFillOnlyWhatHigherSourcesLeftUnset) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* file_a;  // nullptr: file missing
    const char* file_b;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> api;
    const char* want;
    const char* source;
  };
  const Case cases[] = {
      {"cmdline over env",
       {"--capture-buflen=1"},
       {"BM_CAPTURE_BUFLEN=2"},
       R"({"capture-buflen":3})",
       nullptr,
       {{"capture-buflen", "4"}},
       {{"capture-buflen", "5"}},
       "1",
       "cmdline"},
      {"env over files",
       {},
       {"BM_CAPTURE_BUFLEN=2"},
       R"({"capture-buflen":3})",
       nullptr,
       {{"capture-buflen", "4"}},
       {{"capture-buflen", "5"}},
       "2",
       "environ"},
      {"env name in any case",
       {},
       {"BM_capture_Buflen=2"},
       nullptr,
       nullptr,
       {},
       {},
       "2",
       "environ"},
      {"prefix matches exactly",
       {},
       {"bm_CAPTURE_BUFLEN=2", "BMX_CAPTURE_BUFLEN=2"},
       nullptr,
       nullptr,
       {},
       {},
       "8388608",
       ""},
      {"later env entry wins",
       {},
       {"BM_CAPTURE_BUFLEN=2", "BM_capture_buflen=6"},
       nullptr,
       nullptr,
       {},
       {},
       "6",
       "environ"},
      {"rejected env value leaves it for files",
       {},
       {"BM_CAPTURE_BUFLEN=two"},
       R"({"capture-buflen":3})",
       nullptr,
       {},
       {},
       "3",
       "cfgfile"},
      {"first file wins",
       {},
       {},
       R"({"capture-buflen":3})",
       R"({"capture-buflen":7})",
       {},
       {},
       "3",
       "cfgfile"},
      {"second file fills",
       {},
       {},
       R"({"max-conn":3})",
       R"({"capture-buflen":"8388609"})",
       {},
       {},
       "8388609",
       "cfgfile"},
      {"param store under files",
       {},
       {},
       nullptr,
       nullptr,
       {{"capture-buflen", "4"}},
       {{"capture-buflen", "5"}},
       "4",
       "awsps"},
      {"rejected param store value",
       {},
       {},
       nullptr,
       nullptr,
       {{"capture-buflen", "x"}},
       {{"capture-buflen", "5"}},
       "5",
       "api"},
      {"api fills last", {}, {}, nullptr, nullptr, {}, {{"capture-buflen", "5"}}, "5", "api"},
      {"nothing", {}, {}, nullptr, nullptr, {}, {}, "8388608", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    int64_t buflen = 8388608, max_conn = 0;
    cfg.Name = "prog";
    cfg.EnvPrefix = "BM";
    cfg.ConfigFile = Path("a.conf") + "," + Path("b.conf");
    std::filesystem::remove(Path("a.conf"));
    std::filesystem::remove(Path("b.conf"));
    if (c.file_a) Write("a.conf", c.file_a);
    if (c.file_b) Write("b.conf", c.file_b);
    auto env = c.env;
    if (!c.params.empty()) env.push_back("BM_PARAMETER_STORE_PREFIX=/p");
    cfg.io.environ = [&] { return env; };
    cfg.io.args = [&] { return c.args; };
    cfg.io.exit = [](int code) { throw ExitCalled{code}; };
    cfg.parameter_store = [&]() -> Result<ParameterStoreReader> {
      return [&](const std::string& prefixes) -> Result<std::map<std::string, std::string>> {
        EXPECT_EQ(prefixes, "/p");
        return c.params;
      };
    };
    cfg.Flags().Var(std::make_shared<IntValue>(&buflen), "capture-buflen", "");
    cfg.Flags().Var(std::make_shared<IntValue>(&max_conn), "max-conn", "");
    ASSERT_TRUE(cfg.Parse());
    cfg.SetMultipleWithSource(kSourceAPI, c.api);
    auto cur = cfg.CurrentConfig();
    EXPECT_EQ(cur["capture-buflen"].Value, c.want);
    EXPECT_EQ(cur["capture-buflen"].Source, c.source);
    EXPECT_EQ(std::to_string(buflen), c.want);
  }
}

TEST_F(OptionRegistryTest, CommandLineRecordsSourceOnlyWhenTheTextChanged) {
  args_ = {"--api-token", "", "--max-conn=8000", "-dry-run"};
  ASSERT_TRUE(cfg_->Parse());
  auto cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur["api-token"].Source, "");
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  EXPECT_EQ(cur["dry-run"].Source, "cmdline");
  // Set on the command line, even to the empty text, so no other source may fill it.
  env_ = {"BM_API_TOKEN=abc"};
  args_.clear();
  Reset();
  ASSERT_TRUE(cfg_->Parse());
  EXPECT_EQ(token_, "abc");
  Reset();
  args_ = {"--api-token", ""};
  ASSERT_TRUE(cfg_->Parse());
  EXPECT_EQ(token_, "");

  Reset();
  ASSERT_TRUE(cfg_->Parse(std::vector<std::string>{"-max-conn=5"}));
  EXPECT_EQ(cfg_->SourceOf("max-conn"), "args");
}

TEST_F(OptionRegistryTest, CurrentConfigMasksSecrets) {
  env_ = {"BM_API_TOKEN=tok", "BM_PROXY_URI=socks5://u:p@h:1080"};
  ASSERT_TRUE(cfg_->Parse());
  auto cur = cfg_->CurrentConfig();
  EXPECT_EQ(cur["api-token"], (CurrentOption{"<sensitive>", "environ", true}));
  EXPECT_EQ(cur["proxy-uri"], (CurrentOption{"socks5://<sensitive>@h:1080", "environ", false}));
  EXPECT_EQ(cur["dry-run"], (CurrentOption{"false", "", false}));
  EXPECT_EQ(cur.size(), 14u);
  EXPECT_EQ(token_, "tok");
  // Listing the options keeps the record of where each value came from.
  (void)cfg_->MarshalJSON();
  (void)cfg_->UsageText(true);
  EXPECT_EQ(cfg_->CurrentConfig()["api-token"].Source, "environ");
}

TEST(MaskUserinfoTest, OnlyTheUserinfoIsReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@h:3128", "http://<sensitive>@h:3128"},
      {"http://h:3128/a@b", "http://h:3128/a@b"},
      {"u:p@h:1", "<sensitive>@h:1"},
      {"https://a@b@h/", "https://<sensitive>@h/"},
      {"", ""},
      {"http://h", "http://h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUserinfo(in), want) << in;
}

TEST_F(OptionRegistryTest, ConfigurationFileErrors) {
  struct Case {
    const char* body;
    bool config_file_given;
    const char* err_part;  // nullptr: Parse succeeds
  };
  const Case cases[] = {
      {R"({"capture-buflen":8388608})", false, "a.conf: option capture-buflen: parse error"},
      {R"({"capture-buflen":"8388608","max-conn":999999})", false, nullptr},
      {R"({"robust-timeout":5})", false, "option robust-timeout: parse error"},
      {R"({"unknown":1,"max-conn":2})", false, nullptr},
      {R"({"aggr-uri":["a","b"]})", false, nullptr},
      {R"({"max-conn":null})", false, "option max-conn: unsupported JSON value"},
      {"[1,2]", false, "a.conf: not a JSON object"},
      {"{", false, "a.conf: "},
      {nullptr, false, nullptr},
      {nullptr, true, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "missing");
    Reset();
    std::filesystem::remove(Path("a.conf"));
    if (c.body) Write("a.conf", c.body);
    args_.clear();
    if (c.config_file_given) args_ = {"--config-file=" + Path("a.conf")};
    cfg_->ConfigFile = Path("a.conf");
    Status s = cfg_->Parse();
    if (!c.err_part) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.err_part), std::string::npos) << s.error().Text();
  }
  Write("a.conf", R"({"aggr-uri":["a","b"],"max-conn":999999})");
  Reset();
  cfg_->ConfigFile = Path("a.conf");
  ASSERT_TRUE(cfg_->Parse());
  EXPECT_EQ(slice_.String(), "a,b");
  EXPECT_EQ(max_conn_, 999999);
  EXPECT_EQ(cfg_->SourceOf("aggr-uri"), "cfgfile");
}

TEST_F(OptionRegistryTest, ConfigFileNamedInTheEnvironmentMustExist) {
  env_ = {"BM_CONFIG_FILE=" + Path("none.conf")};
  auto s = cfg_->Parse();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "open " + Path("none.conf") + ": No such file or directory");
}

// A relative configuration file is read, listed and named in errors by its absolute path; a
// directory named by config-file is an error, one in the default list is passed over.
TEST_F(OptionRegistryTest, ConfigFilePathsAreAbsoluteAndADirectoryIsRefused) {
  Write("rel.conf", R"({"max-conn":"77"})");
  std::filesystem::create_directories(dir_ / "conf.d");
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } restore;
  std::filesystem::current_path(dir_);
  struct Case {
    std::vector<std::string> args;
    std::string default_list;
    std::string error;  // "": Parse succeeds
    std::string listed;
  };
  const Case cases[] = {
      {{"--config-file=rel.conf"}, "", "", Path("rel.conf")},
      {{"--config-file=./conf.d/../rel.conf,missing.conf"},
       "",
       "open " + Path("missing.conf") + ": No such file or directory",
       ""},
      {{"--config-file=conf.d"}, "", "read " + Path("conf.d") + ": is a directory", ""},
      {{}, "conf.d,rel.conf", "", Path("conf.d") + "," + Path("rel.conf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + c.listed);
    Reset();
    args_ = c.args;
    cfg_->ConfigFile = c.default_list;
    Status s = cfg_->Parse();
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(max_conn_, 77);
    EXPECT_EQ(cfg_->CurrentConfig()["config-file"].Value, c.listed);
  }
}

TEST_F(OptionRegistryTest, InformationalOptionsPrintAndExitWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{"--version"}, {"BM_MAX_CONN=notanumber"}, "prog version 1.2.3\n"},
      {{}, {"BM_VERSION=true"}, "prog version 1.2.3\n"},
      {{"-build-version"}, {}, "# Built today at 0123456789abcdef0123456789abcdef01234567\n"},
      {{"-help-json"}, {}, "{\"name\":\"prog\""},
      {{"-h"}, {}, "prog is a test program\n\n"},
      {{"--help", "--help-json"}, {}, "{\"name\":\"prog\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    Reset();
    args_ = c.args;
    env_ = c.env;
    try {
      (void)cfg_->Parse();
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(out_.rfind(c.want_prefix, 0), 0u) << out_;
  }
}

TEST_F(OptionRegistryTest, ParameterStoreIsAskedWithThePrefixesAndItsErrorsEndTheParse) {
  std::vector<std::string> asked;
  auto store = [&]() -> Result<ParameterStoreReader> {
    return [&](const std::string& prefixes) -> Result<std::map<std::string, std::string>> {
      asked.push_back(prefixes);
      if (prefixes == "/bad") return Err("AccessDenied");
      return std::map<std::string, std::string>{{"max-conn", "11"}, {"capture-buflen", "x"}};
    };
  };
  cfg_->parameter_store = store;
  args_ = {"--parameter-store-prefix=/a,/b/", "--capture-buflen=3"};
  ASSERT_TRUE(cfg_->Parse());
  EXPECT_EQ(asked, (std::vector<std::string>{"/a,/b/"}));
  EXPECT_EQ(max_conn_, 11);
  EXPECT_EQ(buflen_, 3);
  EXPECT_EQ(cfg_->SourceOf("max-conn"), "awsps");

  Reset();
  cfg_->parameter_store = store;
  args_ = {"--parameter-store-prefix=/bad"};
  auto s = cfg_->Parse();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "AccessDenied");

  // The client is made before the version request is served, so its failure comes first.
  for (bool installed : {false, true}) {
    Reset();
    if (installed) {
      cfg_->parameter_store = []() -> Result<ParameterStoreReader> {
        return Err("Failed to create ssm client");
      };
    }
    args_ = {"--parameter-store-prefix=/a", "--version"};
    s = cfg_->Parse();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Failed to create ssm client");
    EXPECT_EQ(out_, "");
  }
}

TEST_F(OptionRegistryTest, BundleSettingsRankBelowTheirLevelsDirectValues) {
  Bundle profile({{"small", {"max-conn=10", "capture-buflen=20", "dry-run"}}});
  cfg_->Add(&profile, "profile", "Preset");
  args_ = {"--profile=small", "--max-conn=5"};
  env_ = {"BM_CAPTURE_BUFLEN=30"};
  ASSERT_TRUE(cfg_->Parse());
  EXPECT_EQ(max_conn_, 5);
  EXPECT_EQ(cfg_->SourceOf("max-conn"), "cmdline");
  // A command-line bundle outranks the environment.
  EXPECT_EQ(buflen_, 20);
  EXPECT_TRUE(dry_);

  Bundle other(std::map<std::string, std::vector<std::string>>{{"x", {"max-conn=1"}}});
  Config cfg;
  cfg.Name = "p";
  cfg.EnvPrefix = "BM";
  int64_t n = 0;
  cfg.io.environ = [] { return std::vector<std::string>{"BM_OTHER=x"}; };
  cfg.io.args = [] { return std::vector<std::string>{}; };
  cfg.Flags().Var(std::make_shared<IntValue>(&n), "max-conn", "");
  cfg.Add(&other, "other", "");
  ASSERT_TRUE(cfg.Parse());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(cfg.SourceOf("max-conn"), "environ");
}

TEST_F(OptionRegistryTest, EnvironmentPrefixMustNotHoldAnEqualsSign) {
  cfg_->EnvPrefix = "B=M";
  auto s = cfg_->Parse();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid character in environment prefix: '='");
}

}  // namespace
}  // namespace zr::config
