#include "core/digest/redis/digester.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/cmdtable.h"

namespace zr::core::digest::redis {
namespace {

std::atomic<DigestFlags> digest_flags{kDigestDefault};

// Prefix lists by delimiter byte; key 0 holds the prefixes that start with a letter.
struct PrefixTable {
  std::array<std::vector<std::string>, 256> by_key;
};
std::atomic<const PrefixTable*> prefix_table{nullptr};
// Tables are replaced only at start-up (and in tests); old ones stay alive so a reader that
// loaded one never sees it freed.
std::mutex retired_mu;
std::vector<std::unique_ptr<const PrefixTable>> retired;

enum class Mode { kAggressive, kHexterminator, kCmdonly };

Mode ModeOf(DigestFlags f) {
  if (f & kDigestCmdonly) return Mode::kCmdonly;
  if (f & kDigestDefault) return Mode::kAggressive;
  return Mode::kHexterminator;
}

inline bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void AppendLower(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  char* p = out.data() + at;
  for (size_t i = 0; i < s.size(); i++) p[i] = Lower(p[i]);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

inline bool IsWordByte(uint8_t c) { return isDigitByte(c) || (c >= 'a' && c <= 'z'); }
inline bool IsHexByte(uint8_t c) { return isDigitByte(c) || (c >= 'a' && c <= 'f'); }

// Leading letters and the first non-letter after them unless that is a digit or a space, lower
// case; "?" when anything was cut.
void AppendAggressive(std::string& out, std::string_view a) {
  const size_t n = a.size();
  size_t m = 0;
  while (m < n && !isDiscardByte(a[m])) m++;
  AppendLower(out, a.substr(0, m));
  if (m == n) return;
  const uint8_t c = a[m];
  size_t cut = m;
  if (!isDigitByte(c)) {
    cut = m + 1;
    if (!IsSpace(c)) out.push_back(static_cast<char>(c));
  }
  if (cut < n) out.push_back('?');
}

// Words of letters and digits keep their letters up to the hexadecimal or numeric tail, which
// becomes "?"; the bytes between words are kept and select the collapsible prefixes that apply.
void AppendHexterminator(std::string& out, std::string_view arg, const PrefixTable* prefixes) {
  // The lowered copy lives in a per-thread buffer: no allocation once it has grown.
  thread_local std::string a;
  a.clear();
  AppendLower(a, Trim(arg));
  std::string_view s = a;
  uint8_t delim = 0;
  bool first = true;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (!IsWordByte(c)) {
      out.push_back(static_cast<char>(c));
      delim = c;
      i++;
      first = false;
      continue;
    }
    WordInfo w = skipWord(s.substr(i));
    std::string_view word = s.substr(i, w.n);
    if (prefixes) {
      for (const auto& p : prefixes->by_key[delim]) {
        if (p.size() <= word.size() && word.substr(0, p.size()) == p) {
          out += p;
          if (p.size() < word.size() || i + w.n < s.size()) out.push_back('?');
          return;
        }
      }
    }
    if (w.hex_tail == 0) {
      if (!first) {
        out.push_back('?');
      } else if (w.first_digit >= 0) {
        out += word.substr(0, w.first_digit);
        out.push_back('?');
      } else {
        out += word;
      }
    } else if (w.first_digit < 0) {
      out += word;
    } else if (w.hex_tail > 0 && w.hex_tail < w.first_digit) {
      out += word.substr(0, w.hex_tail);
      out.push_back('?');
    } else {
      out += word.substr(0, w.first_digit);
      out.push_back('?');
    }
    i += w.n;
    first = false;
  }
}

constexpr std::string_view kQ = " ?";

bool EndsWithTwoQ(const std::string& s) {
  constexpr std::string_view kTwo = " ? ?";
  return s.size() >= kTwo.size() &&
         std::memcmp(s.data() + s.size() - kTwo.size(), kTwo.data(), kTwo.size()) == 0;
}

}  // namespace

DigestFlags GetDigestFlags() { return digest_flags.load(); }
void SetDigestFlags(DigestFlags f) { digest_flags.store(f); }
DigestFlags SwapDigestFlags(DigestFlags f) { return digest_flags.exchange(f); }

WordInfo skipWord(std::string_view s) {
  WordInfo w{0, -1, -1};
  int n = 0;
  while (n < static_cast<int>(s.size()) && IsWordByte(s[n])) {
    if (w.first_digit < 0 && isDigitByte(s[n])) w.first_digit = n;
    n++;
  }
  w.n = n;
  int h = n;
  while (h > 0 && IsHexByte(s[h - 1])) h--;
  w.hex_tail = (n > 0 && h == n) ? -1 : h;
  return w;
}

void ProcessCollapsibleSubpartPrefixes() {
  std::vector<std::string> list = GetCollapsibleIdPrefix();
  std::unique_ptr<PrefixTable> t;
  if (!list.empty()) {
    t = std::make_unique<PrefixTable>();
    for (const auto& raw : list) {
      if (raw.empty()) continue;
      std::string p = ToLower(raw);
      uint8_t first = p[0];
      if (first >= 'a' && first <= 'z') {
        t->by_key[0].push_back(p);
      } else {
        t->by_key[first].push_back(p.substr(1));
      }
    }
  }
  const PrefixTable* old = prefix_table.exchange(t.release());
  if (old) {
    std::lock_guard g(retired_mu);
    retired.emplace_back(old);
  }
}

namespace {

// The words of a command: the space-separated pieces of the command string, then the arguments.
// The arguments are not copied; the pieces are views into the command string.
template <typename Arg>
class Words {
 public:
  Words(std::string_view cmd, std::span<const Arg> args, std::vector<std::string_view>* pieces)
      : args_(args), pieces_(pieces) {
    pieces_->clear();
    // An array's command element is one word: no search for spaces.
    bool one_word = cmd.size() <= 16;
    for (size_t i = 0; one_word && i < cmd.size(); i++) one_word = cmd[i] != ' ';
    if (one_word) {
      const std::string_view piece = Trim(cmd);
      if (!piece.empty()) pieces_->push_back(piece);
      return;
    }
    std::string_view rest = cmd;
    while (true) {
      const size_t sp = rest.find(' ');
      std::string_view piece = Trim(rest.substr(0, sp));
      if (!piece.empty()) pieces_->push_back(piece);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  size_t size() const { return pieces_->size() + args_.size(); }
  // Whether word i comes from the command string (which the table matches in any letter case).
  bool FromCommand(size_t i) const { return i < pieces_->size(); }
  std::string_view operator[](size_t i) const {
    const size_t n = pieces_->size();
    return i < n ? (*pieces_)[i] : std::string_view(args_[i - n]);
  }

 private:
  std::span<const Arg> args_;
  std::vector<std::string_view>* pieces_;
};

// The row's subcommand equal to `word` in any letter case, or nullptr.
const std::string_view* FindSubcmd(const CmdRow& row, std::string_view word) {
  for (const auto& s : row.subcmds) {
    if (EqualFold(word, s)) return &s;
  }
  return nullptr;
}

template <typename Arg>
bool DigestOf(std::string_view cmd, std::span<const Arg> args, std::string* verb_out,
              std::string* digest_out) {
  const Mode mode = ModeOf(digest_flags.load());

  // The word list is per-thread scratch and the digest is built in the caller's string: both keep
  // their storage, so a warm call allocates nothing.
  thread_local std::vector<std::string_view> pieces;
  std::string& out = *digest_out;
  const Words<Arg> words(cmd, args, &pieces);
  auto unknown = [&] {
    verb_out->clear();
    digest_out->clear();
    return false;
  };
  if (words.size() == 0) return unknown();
  auto result = [&](std::string_view verb) {
    // clear and append: cheaper than assign's general replace for these short texts.
    verb_out->clear();
    verb_out->append(verb);
    return true;
  };

  // The command string's words are matched in any letter case; an argument standing as the
  // command only in lower case, as the table spells it.
  const CmdRow* row = words.FromCommand(0) ? LookupCommandFold(words[0]) : LookupCommand(words[0]);
  if (!row) return unknown();
  const std::string_view command = row->name;

  out.clear();
  out.append(command);
  size_t first_arg = 1;
  if (row->has_subcmds) {
    if (words.size() == 1) return result(command);
    const std::string_view* sub = FindSubcmd(*row, Trim(words[1]));
    if (sub != nullptr) {
      out += ' ';
      out += *sub;
      first_arg = 2;
    } else if (FindSubcmd(*row, "") == nullptr) {
      out += " unknown";
      return result(command);
    }
  }
  const size_t count = words.size() - first_arg;
  // Unsigned 32-bit comparison: a count beyond that range is over every maximum but unlimited.
  const uint32_t count32 = count > kUnlimited ? kUnlimited : static_cast<uint32_t>(count);
  if (count32 < row->min_args || count32 > row->max_args) {
    out += " invalidargcount";
    return result(command);
  }
  if (!row->has_digest || mode == Mode::kCmdonly) {
    if (count > 0) out += kQ;
    return result(command);
  }

  const PrefixTable* prefixes =
      mode == Mode::kHexterminator ? prefix_table.load(std::memory_order_acquire) : nullptr;
  const std::vector<int>& D = row->digest;
  const bool all = row->KeepsAll();
  const bool is_migrate = command == "migrate";
  size_t j = 0;
  bool last_q = false;
  int masked = 0;  // arguments still to hide after a MIGRATE AUTH or AUTH2
  for (size_t k = 0; k < count; k++) {
    if (!all && j == D.size() && last_q) break;
    std::string_view a = words[first_arg + k];
    bool kept = all || (j < D.size() && D[j] == static_cast<int>(k));
    if (is_migrate) {
      if (masked > 0) {
        masked--;
        kept = false;
      } else if (EqualFold(a, "auth")) {
        masked = 1;
      } else if (EqualFold(a, "auth2")) {
        masked = 2;
      }
    }
    if (kept) j++;
    if (!kept) {
      out += kQ;
      last_q = true;
      continue;
    }
    last_q = false;
    if (a.empty()) {
      out += " \"\"";
      continue;
    }
    out.push_back(' ');
    if (mode == Mode::kAggressive) {
      AppendAggressive(out, a);
    } else {
      AppendHexterminator(out, a, prefixes);
    }
  }
  while (EndsWithTwoQ(out)) out.resize(out.size() - 2);
  return result(command);
}

}  // namespace

std::pair<std::string, std::string> Digest(std::string_view cmd,
                                           std::span<const std::string> args) {
  std::pair<std::string, std::string> r;
  DigestOf(cmd, args, &r.first, &r.second);
  return r;
}

std::pair<std::string, std::string> Digest(std::string_view cmd,
                                           std::span<const std::string_view> args) {
  std::pair<std::string, std::string> r;
  DigestOf(cmd, args, &r.first, &r.second);
  return r;
}

bool DigestTo(std::string_view cmd, std::span<const std::string_view> args, std::string* verb,
              std::string* digest) {
  return DigestOf(cmd, args, verb, digest);
}

}  // namespace zr::core::digest::redis
