// The option set under the registry: named value objects, the marks of the options that have
// been set, and the command-line parser.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "rt/result.h"

namespace zr::config {

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<Value> value;
  std::string def_value;  // the value's text when it was registered
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registers `value` under `name`; a name registered twice is a programming error (panic).
  void Var(std::shared_ptr<Value> value, std::string name, std::string usage);
  // The same for a value object that its owner keeps alive for the life of the set.
  void Var(Value* value, std::string name, std::string usage);

  const Flag* Lookup(std::string_view name) const;

  // Sets a registered option from text and marks it; "no such flag -<name>" for an unknown name.
  [[nodiscard]] Status Set(std::string_view name, std::string_view text);

  // Parses one argument list: "-name", "--name", "-name=value", "-name value" (not for booleans).
  // Stops at the first non-option, a lone "-" or after "--"; what is left is in Args().
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // Every option, or only those marked as set, in ascending byte order of name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  const std::set<std::string>& Marks() const { return actual_; }
  void RestoreMarks(std::set<std::string> marks) { actual_ = std::move(marks); }

 private:
  // One option from the front of args_; false when parsing stops.
  [[nodiscard]] Result<bool> ParseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
};

}  // namespace zr::config
