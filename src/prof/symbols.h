// The function names of code addresses in this process, from the symbol tables of the objects it
// has mapped (the executable's own full table where it kept one, a library's dynamic table).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zr::prof {

class Symbols {
 public:
  // One executable segment of a mapped object.
  struct Mapping {
    uint64_t start = 0;
    uint64_t limit = 0;
    uint64_t offset = 0;
    std::string file;
  };

  // The objects mapped now.
  static Symbols Load();

  Symbols(Symbols&&) noexcept;
  Symbols& operator=(Symbols&&) noexcept;
  ~Symbols();

  const std::vector<Mapping>& Mappings() const { return mappings_; }
  // The index in Mappings() of the segment holding `addr`, or -1.
  int MappingAt(uint64_t addr) const;
  // The demangled name of the function holding `addr`; empty when no table names it.
  std::string FunctionAt(uint64_t addr) const;

 private:
  struct Sym {
    uint64_t start;
    uint64_t end;
    const char* name;  // inside one of the files' mapped images
  };
  struct Image;
  Symbols() = default;

  std::vector<Mapping> mappings_;
  std::vector<Sym> syms_;
  std::vector<std::unique_ptr<Image>> images_;
};

// A C++ symbol name in its source form; other names unchanged.
std::string Demangle(std::string_view name);

}  // namespace zr::prof
