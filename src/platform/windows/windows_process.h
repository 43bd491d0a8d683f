// Pieces of the Windows process layer that tests reach directly: the command line and the
// elevation test ("net session", with the token as the fallback) with its seams.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/windows/win32.h"
#include "util/result.h"

namespace kv::platform {

// The command line CreateProcessW gets: the program in double quotes (the first word is read
// without backslash escapes), then each argument quoted by quote_windows_argument
// (platform/windows_command_line.h).
std::wstring windows_command_line(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

// Whether the access list lets anyone but the administrators, the system and TrustedInstaller
// write, append, delete, or change the access list or the owner. Deny entries are not weighed
// (they only make this answer more careful); a missing list grants everyone everything.
bool acl_lets_others_write(const ACL* acl);

// Runs a command to its end and gives its exit code, or why it could not be started.
using CommandRunner = std::function<Result<ExitCode>(Command)>;

// Starts the command (standard input from NUL) and waits for it without a time limit.
Result<ExitCode> run_and_wait(Command command);

// "net session" from the system folder (GetSystemDirectoryW, else "net" from the search path),
// with every standard stream on NUL and without a console window, as every child.
Command net_session_command();

// Whether the process's token has the Administrators group enabled (CheckTokenMembership): an
// elevated administrator has; a standard user and an administrator's filtered (UAC) token have
// not.
bool token_in_administrators();

// True when "net session" starts and exits 0, which it does only for an administrator; otherwise
// what `in_administrators` says, since "net session" cannot answer at all where the Server
// service is stopped or missing, even for an administrator.
bool elevated_by_net_session(const CommandRunner& run,
                             const std::function<bool()>& in_administrators);

}  // namespace kv::platform
