/*
 * Keeps a table of named value objects and feeds them text, either one by one or from an argument
 * list. Registration fills formal_, which lookups, Set and the parser search by name, so options
 * must be registered before parsing. Set and ParseOne add a name to actual_ only after its value
 * has accepted the text, and Visit filters by those marks. Parse copies the arguments and lets
 * ParseOne consume them from the front until it reports a stop or an error.
 */
#include "config/flagset.h"

#include "rt/panic.h"
#include "rt/text.h"

namespace zr::config {

void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  if (formal_.count(name)) rt::Panicf("%s flag redefined: %s", name_, name);
  // The default text must be read here, before any setting and before the pointer is moved away
  // below.
  std::string def = value->String();
  // The key is a separate copy because name itself is moved into the Flag within the same call.
  std::string key = name;
  formal_.emplace(std::move(key),
                  Flag{std::move(name), std::move(usage), std::move(value), std::move(def)});
}

void FlagSet::Var(Value* value, std::string name, std::string usage) {
  // The empty deleter lets a borrowed object share the owning overload without being freed by the
  // set.
  Var(std::shared_ptr<Value>(value, [](Value*) {}), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Err(rt::Sprintf("no such flag -%v", name), ErrorKind::kUnknownName);
  }
  // A rejected text returns before the mark, so actual_ stays as it was.
  if (auto s = it->second.value->Set(text); !s) return s;
  actual_.insert(it->second.name);
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    auto more = ParseOne();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return Ok();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty string and a lone "-" both fail the size test and stay in args_, unlike "--", which
  // is dropped below.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The value may be a secret (a mistyped ---api-token=...); the message shows the name only.
    std::string shown = s;
    if (size_t eq = s.find('='); eq != std::string::npos)
      shown = s.substr(0, eq + 1) + "<sensitive>";
    return Err(rt::Sprintf("bad flag syntax: %s", shown));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Position 0 cannot be '=' after the check above. The split is at the first '=', so "name=a=b"
  // gives "name" and "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Err(rt::Sprintf("flag provided but not defined: -%s", name));
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    if (has_value) {
      if (auto st = v.Set(value); !st) {
        return Err(rt::Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
    } else if (auto st = v.Set("true"); !st) {
      return Err(rt::Sprintf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    // The next argument is taken even when it starts with '-': "-n -5" sets -5, and "-name -n"
    // sets the text "-n".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Err(rt::Sprintf("flag needs an argument: -%s", name));
    if (auto st = v.Set(value); !st) {
      return Err(rt::Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  actual_.insert(it->second.name);
  return true;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) {
    if (actual_.count(name)) fn(f);
  }
}

}  // namespace zr::config
