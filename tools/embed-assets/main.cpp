// kv-embed-assets <input folder> <output .cpp>
//
// Writes a C++ source that carries every file under the input folder, brotli-compressed
// (quality 11, window 22 bits), as the asset table of kv::host (host/assets.h): keys are "/" and
// the file's path relative to the folder, "/" between its parts. The table's script hash is the
// content-security-policy form "'sha256-<base64>'" of the page's main script, uncompressed: the
// script under "/assets/" that index.html refers to first, else the first script of the table.
// The source defines kv::host::embedded_assets().
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;
constexpr std::size_t kBytesPerLine = 16;

struct File {
  std::string key;
  std::string content;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::optional<std::vector<File>> collect(const fs::path& root) {
  std::vector<File> files;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, error);
  if (error) {
    std::cerr << "kv-embed-assets: " << root.string() << ": " << error.message() << "\n";
    return std::nullopt;
  }
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file()) continue;
    std::optional<std::string> content = read_file(entry.path());
    if (!content) {
      std::cerr << "kv-embed-assets: cannot read " << entry.path().string() << "\n";
      return std::nullopt;
    }
    const fs::path relative = entry.path().lexically_relative(root);
    files.push_back(File{"/" + relative.generic_string(), std::move(*content)});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

std::optional<std::string> compress(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

bool is_script(const File& file) {
  return file.key.ends_with(".js");
}

// The script that index.html loads: of the scripts under "/assets/", the one whose path appears
// first in the page (with or without the leading "/").
const File* main_script(const std::vector<File>& files) {
  const auto index = std::find_if(files.begin(), files.end(),
                                  [](const File& file) { return file.key == "/index.html"; });
  const File* best = nullptr;
  std::size_t best_at = std::string::npos;
  if (index != files.end()) {
    for (const File& file : files) {
      if (!is_script(file) || !file.key.starts_with("/assets/")) continue;
      const std::size_t at = index->content.find(std::string_view(file.key).substr(1));
      if (at != std::string::npos && at < best_at) {
        best = &file;
        best_at = at;
      }
    }
  }
  if (best) return best;
  const auto first = std::find_if(files.begin(), files.end(), is_script);
  return first == files.end() ? nullptr : &*first;
}

// A C++ string literal for `text`; bytes outside printable ASCII as three-digit octal escapes.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(byte));
      out += escape;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, std::string_view bytes) {
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % kBytesPerLine == 0 ? "\n    " : " ");
    std::snprintf(hex, sizeof hex, "0x%02x,",
                  static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    out << hex;
  }
  out << "\n";
}

bool write_atomically(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return false;
  }
  fs::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kv-embed-assets <input folder> <output .cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "kv-embed-assets: libsodium did not start\n";
    return 1;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];

  std::optional<std::vector<File>> files = collect(root);
  if (!files) return 1;

  std::ostringstream out;
  out << "// Generated by kv-embed-assets from " << root.generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n\n#include \"host/assets.h\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < files->size(); ++i) {
    const File& file = (*files)[i];
    std::optional<std::string> stored = compress(file.content);
    if (!stored) {
      std::cerr << "kv-embed-assets: cannot compress " << file.key << "\n";
      return 1;
    }
    out << "\n// " << string_literal(file.key) << ": " << file.content.size() << " bytes, "
        << stored->size() << " stored\n"
        << "constexpr std::uint8_t kFile" << i << "[] = {";
    write_bytes(out, *stored);
    out << "};\n";
  }

  out << "\nconstexpr kv::host::StoredAsset kFiles[] = {\n";
  for (std::size_t i = 0; i < files->size(); ++i) {
    out << "    {" << string_literal((*files)[i].key) << ", kFile" << i << "},\n";
  }
  if (files->empty()) out << "    {\"\", {}},\n";  // an array cannot be empty
  out << "};\n\n}  // namespace\n\nnamespace kv::host {\n\n"
      << "const AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table(std::span(kFiles, " << files->size() << "), {";
  if (const File* script = main_script(*files)) out << string_literal(script_hash(script->content));
  out << "});\n  return table;\n}\n\n}  // namespace kv::host\n";

  if (!write_atomically(output, out.str())) {
    std::cerr << "kv-embed-assets: cannot write " << output.string() << "\n";
    return 1;
  }
  return 0;
}
