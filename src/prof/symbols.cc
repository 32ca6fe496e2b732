/*
 * Takes a snapshot of the executable segments and function symbols of the ELF objects loaded in
 * this process and resolves code addresses against it. Load walks the loader's list, maps each
 * object's file, collects its symbols shifted by the load address, sorts them by start and gives
 * an end to those without a size. MappingAt and FunctionAt then search these vectors, the latter
 * falling back to dladdr. Symbol names point into the mapped files, so the images must live as
 * long as the symbols do.
 */
#include "prof/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zr::prof {

// A file mapped read-only for as long as its names are used.
struct Symbols::Image {
  // MAP_FAILED stands for "nothing mapped", which lets the destructor run on an image whose file
  // could not be read.
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Image() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(base); }
};

namespace {

struct Object {
  std::string path;
  // What the loader added to the file's virtual addresses; symbol values need the same shift
  // before they compare with running code.
  uint64_t bias = 0;
  std::vector<Symbols::Mapping> segments;
};

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure the path is empty and CollectObject drops the object.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

int CollectObject(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Object>*>(data);
  Object o;
  o.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  // The loader reports the executable without a name. Later nameless objects keep an empty path
  // and are left out below.
  if (out->empty() && o.path.empty()) o.path = SelfPath();  // the executable comes first
  o.bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    // With a bias of 0x10000, a segment at 0x1000 of 0x2000 bytes covers 0x11000 up to but not
    // including 0x13000.
    o.segments.push_back({o.bias + ph.p_vaddr, o.bias + ph.p_vaddr + ph.p_memsz, ph.p_offset, ""});
  }
  if (!o.path.empty() && !o.segments.empty()) out->push_back(std::move(o));
  // Any other value would end the walk over the loaded objects.
  return 0;
}

// The function symbols of one ELF image: the full table when there is one, else the dynamic one.
// Every offset and count is checked against the image before it is read.
template <class F>
void ForEachFunction(const uint8_t* p, size_t size, F&& fn) {
  if (size < sizeof(Elf64_Ehdr) || memcmp(p, ELFMAG, SELFMAG) != 0 || p[EI_CLASS] != ELFCLASS64)
    return;
  Elf64_Ehdr eh;
  memcpy(&eh, p, sizeof(eh));
  // The offset is compared with the size first, so the subtraction after it cannot wrap around.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size ||
      uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > size - eh.e_shoff)
    return;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied out rather than cast, since an offset taken from the file need not be aligned for the
    // struct.
    memcpy(&sh, p + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
    return sh;
  };
  for (uint32_t want : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
    bool found = false;
    for (size_t i = 0; i < eh.e_shnum; i++) {
      Elf64_Shdr sh = section(i);
      // For a symbol table, sh_link is the index of the string table that holds its names.
      if (sh.sh_type != want || sh.sh_link >= eh.e_shnum) continue;
      Elf64_Shdr str = section(sh.sh_link);
      if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || str.sh_offset > size ||
          str.sh_size > size - str.sh_offset)
        continue;
      // One readable table of the wanted kind is enough: the dynamic table is then not visited, so
      // its functions are not added twice.
      found = true;
      const char* names = reinterpret_cast<const char*>(p + str.sh_offset);
      const size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; k++) {
        Elf64_Sym s;
        memcpy(&s, p + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(s));
        const int type = ELF64_ST_TYPE(s.st_info);
        // Undefined symbols are imports whose code lives in another object, so they name no
        // address here.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
            s.st_value == 0 || s.st_name >= str.sh_size)
          continue;
        const char* name = names + s.st_name;
        // The terminator must lie inside the string table, because the name is kept as a plain C
        // string and read later without a length.
        if (memchr(name, 0, str.sh_size - s.st_name) == nullptr || *name == 0) continue;
        fn(s.st_value, s.st_size, name);
      }
    }
    if (found) return;
  }
}

}  // namespace

Symbols Symbols::Load() {
  std::vector<Object> objects;
  dl_iterate_phdr(CollectObject, &objects);
  Symbols out;
  for (auto& o : objects) {
    for (auto& seg : o.segments) {
      seg.file = o.path;
      // Recorded before the file is opened, so an object whose file cannot be read still has its
      // mappings.
      out.mappings_.push_back(seg);
    }
    int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    auto img = std::make_unique<Image>();
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      img->size = size_t(st.st_size);
      img->base = mmap(nullptr, img->size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (img->base == MAP_FAILED) continue;
    const uint64_t bias = o.bias;
    ForEachFunction(img->bytes(), img->size, [&](uint64_t value, uint64_t size, const char* name) {
      out.syms_.push_back({bias + value, bias + value + size, name});
    });
    // Only the owning pointer moves; the mapped bytes stay put, and so do the names that point
    // into them.
    out.images_.push_back(std::move(img));
  }
  // FunctionAt does a binary search and relies on this order.
  std::sort(out.syms_.begin(), out.syms_.end(),
            [](const Sym& a, const Sym& b) { return a.start < b.start; });
  // A symbol without a size reaches to the next one.
  for (size_t i = 0; i < out.syms_.size(); i++) {
    // A sizeless symbol at 0x1000 followed by one at 0x1040 ends at 0x1040. The last symbol has no
    // successor and gets a single byte.
    if (out.syms_[i].end == out.syms_[i].start) {
      out.syms_[i].end = i + 1 < out.syms_.size() ? out.syms_[i + 1].start : out.syms_[i].start + 1;
    }
  }
  return out;
}

// Defaulted here and not in the header, because destroying the images needs the complete Image
// type.
Symbols::Symbols(Symbols&&) noexcept = default;
Symbols& Symbols::operator=(Symbols&&) noexcept = default;
Symbols::~Symbols() = default;

int Symbols::MappingAt(uint64_t addr) const {
  for (size_t i = 0; i < mappings_.size(); i++) {
    if (addr >= mappings_[i].start && addr < mappings_[i].limit) return int(i);
  }
  return -1;
}

std::string Symbols::FunctionAt(uint64_t addr) const {
  // Finds the first symbol that starts after addr, so candidates lie to its left. With starts
  // 0x100 and 0x200, address 0x180 yields the second and the loop steps back to the first.
  auto it = std::upper_bound(syms_.begin(), syms_.end(), addr,
                             [](uint64_t a, const Sym& s) { return a < s.start; });
  // Aliases share a start; overlapping entries may hide a match one step back.
  for (int back = 0; back < 4 && it != syms_.begin(); back++) {
    --it;
    if (addr >= it->start && addr < it->end) return Demangle(it->name);
  }
  // Code that no table covers (the vDSO, a stripped library) may still have a dynamic name.
  Dl_info info{};
  // dladdr can succeed by finding the object alone, in which case dli_sname is null.
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname) {
    return Demangle(info.dli_sname);
  }
  return "";
}

std::string Demangle(std::string_view name) {
  if (name.rfind("_Z", 0) != 0) return std::string(name);
  // The demangler needs a terminated string, which a string_view does not promise.
  std::string z(name);
  int status = 0;
  char* d = abi::__cxa_demangle(z.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return z;
  std::string out(d);
  // With no buffer passed in, the demangler allocates the result with malloc and the caller must
  // free it.
  free(d);
  return out;
}

}  // namespace zr::prof
