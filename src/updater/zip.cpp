#include "updater/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace kv::updater {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirSig = 0x06054b50;
constexpr std::size_t kEndOfCentralDirSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_header_offset = 0;
  bool is_dir() const { return name.ends_with('/'); }
};

// Little-endian fields read within bounds; `ok` turns false on the first read past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t u32(std::size_t at) { return static_cast<std::uint32_t>(read(at, 4)); }
  std::uint16_t u16(std::size_t at) { return static_cast<std::uint16_t>(read(at, 2)); }
  std::string_view slice(std::size_t at, std::size_t n) {
    if (at > bytes_.size() || n > bytes_.size() - at) {
      ok = false;
      return {};
    }
    return bytes_.substr(at, n);
  }
  bool ok = true;

 private:
  std::uint64_t read(std::size_t at, std::size_t n) {
    const std::string_view s = slice(at, n);
    std::uint64_t v = 0;
    for (std::size_t i = s.size(); i > 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(s[i - 1]);
    }
    return v;
  }
  std::string_view bytes_;
};

std::string shown(std::string_view name) {
  return utf8::to_valid_utf8(name);
}

Result<std::vector<Entry>> read_central_directory(std::string_view bytes) {
  const auto malformed = [] { return fail("the update archive is not a readable ZIP file"); };
  if (bytes.size() < kEndOfCentralDirSize) return malformed();
  Reader r(bytes);
  // The end record sits in the last 22 bytes plus a comment of up to 65535 bytes.
  std::size_t eocd = bytes.size() - kEndOfCentralDirSize;
  const std::size_t lowest = eocd > 0xFFFF ? eocd - 0xFFFF : 0;
  while (r.u32(eocd) != kEndOfCentralDirSig) {
    if (eocd == lowest) return malformed();
    --eocd;
  }
  const std::uint16_t disk = r.u16(eocd + 4);
  const std::uint16_t cd_disk = r.u16(eocd + 6);
  const std::uint16_t disk_entries = r.u16(eocd + 8);
  const std::uint16_t count = r.u16(eocd + 10);
  const std::uint32_t cd_size = r.u32(eocd + 12);
  const std::uint32_t cd_offset = r.u32(eocd + 16);
  if (disk != 0 || cd_disk != 0 || disk_entries != count) {
    return fail("multi-part ZIP archives are not supported");
  }
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    return fail("ZIP64 archives are not supported");
  }
  if (std::uint64_t{cd_offset} + cd_size > eocd) return malformed();

  std::vector<Entry> entries;
  std::size_t at = cd_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (r.u32(at) != kCentralHeaderSig || !r.ok) return malformed();
    Entry e;
    e.flags = r.u16(at + 8);
    e.method = r.u16(at + 10);
    e.crc = r.u32(at + 16);
    e.compressed_size = r.u32(at + 20);
    e.size = r.u32(at + 24);
    const std::uint16_t name_len = r.u16(at + 28);
    const std::uint16_t extra_len = r.u16(at + 30);
    const std::uint16_t comment_len = r.u16(at + 32);
    e.local_header_offset = r.u32(at + 42);
    e.name = std::string(r.slice(at + kCentralHeaderSize, name_len));
    const std::size_t next = at + kCentralHeaderSize + name_len + extra_len + comment_len;
    if (!r.ok || next > std::size_t{cd_offset} + cd_size) return malformed();
    if (e.compressed_size == 0xFFFFFFFF || e.size == 0xFFFFFFFF ||
        e.local_header_offset == 0xFFFFFFFF) {
      return fail("ZIP64 archives are not supported");
    }
    entries.push_back(std::move(e));
    at = next;
  }
  return entries;
}

Status write_stored(std::string_view data, const Entry& e, std::ofstream& out) {
  if (data.size() != e.size) return fail("the archive entry `" + shown(e.name) + "` is damaged");
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  const auto crc =
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  if (crc != e.crc) return fail("the archive entry `" + shown(e.name) + "` is damaged");
  return {};
}

Status write_deflated(std::string_view data, const Entry& e, std::ofstream& out) {
  const auto damaged = [&] { return fail("the archive entry `" + shown(e.name) + "` is damaged"); };
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("the decompressor could not be started");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  // zlib does not write through next_in; the cast only meets its older prototype.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return damaged();
    const std::size_t n = buffer.size() - zs.avail_out;
    produced += n;
    if (produced > e.size) return damaged();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (rc == Z_STREAM_END) break;
    if (n == 0 && zs.avail_in == 0) return damaged();  // the stream ends too early
  }
  if (produced != e.size || crc != e.crc) return damaged();
  return {};
}

}  // namespace

Status check_entry_name(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return fail("the archive entry `" + shown(name) + "` is refused: " + std::string(why));
  };
  if (name.empty()) return refuse("its name is empty");
  if (!utf8::is_valid_utf8(name)) return refuse("its name is not UTF-8");
  if (name.find('\0') != std::string_view::npos) return refuse("its name holds a NUL character");
  if (name.find('\\') != std::string_view::npos) return refuse("its path has a backslash");
  if (name.find(':') != std::string_view::npos) {
    return refuse("its path has a drive letter or a colon");
  }
  if (name.front() == '/') return refuse("its path is absolute");
  std::string_view rest = name;
  if (rest.ends_with('/')) rest.remove_suffix(1);  // a folder entry
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return refuse("its path leads out of the extraction folder");
    if (part.empty() || part == ".") return refuse("its path has an empty or \".\" component");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<std::vector<std::filesystem::path>> extract_zip(std::string_view bytes,
                                                       const std::filesystem::path& dest) {
  auto entries = read_central_directory(bytes);
  if (!entries) return fail(entries.error());

  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (const Entry& e : *entries) {
    if (auto ok = check_entry_name(e.name); !ok) return fail(ok.error());
    std::string key = ascii::to_lower(e.name);
    if (key.ends_with('/')) key.pop_back();
    // Windows file names ignore letter case: "A.exe" and "a.exe" would be the same file.
    if (!seen.insert(key).second) {
      return fail("the archive has the entry `" + shown(e.name) + "` more than once");
    }
    if (e.flags & 1U) return fail("the archive entry `" + shown(e.name) + "` is encrypted");
    if (e.method != 0 && e.method != 8) {
      return fail("the archive entry `" + shown(e.name) + "` uses the unsupported compression " +
                  "method " + std::to_string(e.method));
    }
    total += e.size;
  }
  if (total > kMaxExtractedBytes) return fail("the update archive unpacks to more than 1 GiB");

  Reader r(bytes);
  std::vector<std::filesystem::path> written;
  for (const Entry& e : *entries) {
    const std::filesystem::path target =
        dest / std::filesystem::path(std::u8string(e.name.begin(), e.name.end()));
    if (e.is_dir()) {
      if (auto made = platform::create_dirs(target); !made) {
        return fail("could not create " + platform::path_to_utf8(target) + ": " + made.error());
      }
      continue;
    }
    const std::size_t at = e.local_header_offset;
    if (r.u32(at) != kLocalHeaderSig) return fail("the update archive is not a readable ZIP file");
    const std::size_t data_at = at + kLocalHeaderSize + r.u16(at + 26) + r.u16(at + 28);
    const std::string_view data = r.slice(data_at, e.compressed_size);
    if (!r.ok) return fail("the update archive is not a readable ZIP file");

    if (auto made = platform::create_dirs(target.parent_path()); !made) {
      return fail("could not create " + platform::path_to_utf8(target.parent_path()) + ": " +
                  made.error());
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not create " + platform::path_to_utf8(target));
    const Status ok = e.method == 0 ? write_stored(data, e, out) : write_deflated(data, e, out);
    if (!ok) return fail(ok.error());
    out.close();
    if (!out) return fail("could not write " + platform::path_to_utf8(target));
    // Nobody but the user may change what will be run, whatever the umask allowed.
    std::error_code ec;
    std::filesystem::permissions(
        target, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
        std::filesystem::perm_options::remove, ec);
    if (ec)
      return fail("could not protect " + platform::path_to_utf8(target) + ": " +
                  platform::error_code_text(ec));
    written.push_back(target);
  }
  return written;
}

}  // namespace kv::updater
