// The text of a decoded command, with passwords replaced by "?" before any other code sees it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zr::proto::redis {

// The command string, one space and the arguments joined by single spaces, trimmed. Passwords are
// replaced by "?": every word after AUTH; in MIGRATE the word after AUTH and the two after AUTH2;
// in CONFIG SET the value of every password setting. Keywords and setting names match in any
// letter case, and the rules look at all words, so an inline command is masked like an array.
std::string CommandText(std::string_view cmd, std::span<const std::string> args);
std::string CommandText(std::string_view cmd, std::span<const std::string_view> args = {});
// The same into an existing string, whose storage is reused.
void CommandTextTo(std::string_view cmd, std::span<const std::string_view> args, std::string* out);

// The same text as CommandTextTo, for a caller that knows the command is not AUTH, MIGRATE or
// CONFIG: no search for passwords unless the command string's first byte could begin one of them.
void PlainCommandTextTo(std::string_view cmd, std::span<const std::string_view> args,
                        std::string* out);

// The command word followed by " ?" for every further word: how a command that the table does not
// know (and whose secrets the rules above cannot find) is shown in debug lines.
std::string OpaqueText(std::string_view cmd, std::span<const std::string> args);
std::string OpaqueText(std::string_view cmd, std::span<const std::string_view> args = {});

}  // namespace zr::proto::redis
