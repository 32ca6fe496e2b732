// Option values: the kinds an option can have, each settable from text and shown as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/result.h"

namespace zr::config {

// A value object: set from text (a rejected text leaves the value as it was) and shown as text.
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option is true when written alone on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// The plain kinds, bound to a variable the registering package owns.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// int and int64: signed 64-bit.
class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
};

// uint and uint64: unsigned 64-bit.
class UintValue : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }

 private:
  uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  double* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::chrono::nanoseconds* p_;
};

// A value bound to an integer variable of another width, or to an enum: it reads and writes
// through the 64-bit kind of the same signedness and refuses what does not fit.
template <class E>
class IntegralValue : public Value {
 public:
  explicit IntegralValue(E* p) : p_(p) {}
  [[nodiscard]] Status Set(std::string_view text) override {
    using U = typename Underlying<E>::type;
    if constexpr (std::is_signed_v<U>) {
      int64_t v = 0;
      IntValue iv(&v);
      if (auto s = iv.Set(text); !s) return s;
      if (v < int64_t(std::numeric_limits<U>::min()) || v > int64_t(std::numeric_limits<U>::max()))
        return Err("value out of range");
      *p_ = static_cast<E>(v);
    } else {
      uint64_t v = 0;
      UintValue uv(&v);
      if (auto s = uv.Set(text); !s) return s;
      if (v > uint64_t(std::numeric_limits<U>::max())) return Err("value out of range");
      *p_ = static_cast<E>(v);
    }
    return Ok();
  }
  std::string String() const override {
    using U = typename Underlying<E>::type;
    return std::to_string(static_cast<U>(*p_));
  }

 private:
  template <class T, bool = std::is_enum_v<T>>
  struct Underlying {
    using type = std::underlying_type_t<T>;
  };
  template <class T>
  struct Underlying<T, false> {
    using type = T;
  };
  E* p_;
};

// One of a fixed set of texts, each mapped to an integer.
class StringChoose : public Value {
 public:
  StringChoose() = default;
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  // The integer of the current choice.
  int64_t Int() const;

 private:
  friend StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
  friend StringChoose NewStringChooseMap(std::map<std::string, int64_t> table, std::string def);
  std::map<std::string, int64_t> options_;
  std::string choice_;
};

// `def` and every other text map to 0; the choice starts at `def`.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> others);
// The given table; the choice starts at `def`, which must be in it (else a panic).
StringChoose NewStringChooseMap(std::map<std::string, int64_t> table, std::string def);

// A list of texts, set from a comma-separated text; blanks around an item stay part of it.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }
  void Assign(std::vector<std::string> items) { items_ = std::move(items); }

 private:
  std::vector<std::string> items_;
};

// One value standing for several settings of other options: named presets, each a list of
// "name" or "name=value" entries.
class Bundle : public Value {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> presets)
      : options_(std::move(presets)) {}
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  const std::string& Selected() const { return selected_; }
  // The selected preset's settings (an entry without "=" means "true"); empty with none.
  std::map<std::string, std::string> Get() const;

 private:
  std::map<std::string, std::vector<std::string>> options_;
  std::string selected_;
};

}  // namespace zr::config
