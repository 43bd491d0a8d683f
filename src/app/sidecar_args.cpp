/*
 * Checks the arguments the page asks sing-box to run with. "version" passes unchanged. "check -c
 * FILE" and "run -c FILE" pass only when FILE resolves to a regular file directly inside the
 * canonical sing-box folder, and FILE is then swapped for that resolved path.
 */
#include "app/sidecar_args.h"

#include <system_error>

#include "platform/path_text.h"
#include "platform/system_error.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

Result<std::string> configuration_file(const std::string& text, const fs::path& singbox_dir) {
  const auto refused = [&text] { return fail(std::string(kSidecarFileText) + text); };
  // Empty text and an embedded NUL are refused before any path work.
  if (text.empty() || text.find('\0') != std::string::npos) return refused();
  const fs::path given = platform::path_from_utf8(text);
  // Any ".." part is refused, even one that would lead back inside: "sub/../a.json" fails.
  for (const fs::path& part : given) {
    if (part == "..") return refused();
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(singbox_dir, ec);
  if (ec) return fail("the sing-box folder cannot be read: " + platform::error_code_text(ec));
  const fs::path file = fs::canonical(given.is_absolute() ? given : folder / given, ec);
  // canonical resolves symbolic links, so a link pointing outside fails the parent check. A file
  // in a subfolder fails it too.
  if (ec || !fs::is_regular_file(file, ec) || file.parent_path() != folder) return refused();
  return platform::path_to_utf8(file);
}

}  // namespace

Result<std::vector<std::string>> admit_sidecar_args(const std::vector<std::string>& args,
                                                    const fs::path& singbox_dir) {
  if (args.size() == 1 && args[0] == "version") return args;
  if (args.size() != 3 || (args[0] != "check" && args[0] != "run") || args[1] != "-c") {
    return fail(std::string(kSidecarFormsText));
  }
  auto file = configuration_file(args[2], singbox_dir);
  if (!file) return fail(file.error());
  return std::vector<std::string>{args[0], args[1], std::move(*file)};
}

}  // namespace kv::app
