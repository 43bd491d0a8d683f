// The Windows executable's resources (assets/windows/karvessa-vpn.rc), read back from this test
// program, which the build gives the same resources as the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

// winver.h needs <windows.h> first.
#include <winver.h>

namespace kv::platform {
namespace {

std::string_view resource_bytes(LPCWSTR name, LPCWSTR type) {
  const HRSRC found = ::FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  const HGLOBAL loaded = ::LoadResource(nullptr, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(::LockResource(loaded)),
          static_cast<std::size_t>(::SizeofResource(nullptr, found))};
}

std::vector<std::wstring> resource_names(LPCWSTR type) {
  std::vector<std::wstring> names;
  ::EnumResourceNamesW(
      nullptr, type,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        auto& list = *reinterpret_cast<std::vector<std::wstring>*>(found);
        list.push_back(IS_INTRESOURCE(name)
                           ? L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name))
                           : std::wstring(name));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&names));
  return names;
}

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  }
  return value;
}

template <class T>
T read_at(std::string_view bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST(WindowsResources, TheIconGroupHoldsSixPngImagesOfTheSizesInOrder) {
  EXPECT_EQ(resource_names(RT_GROUP_ICON), std::vector<std::wstring>{L"#1"});
  const std::string_view group = resource_bytes(MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  // The header (reserved, type 1 for icons, count), then 14 bytes for each image.
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(read_at<std::uint16_t>(group, 2), 1);
  const std::uint16_t count = read_at<std::uint16_t>(group, 4);
  ASSERT_EQ(group.size(), 6u + 14u * count);

  const std::vector<std::uint32_t> sizes = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(count, sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t entry = 6 + 14 * i;
    const std::uint32_t side = sizes[i] == 256 ? 0 : sizes[i];  // 256 is written as 0
    EXPECT_EQ(static_cast<std::uint8_t>(group[entry]), side);
    EXPECT_EQ(static_cast<std::uint8_t>(group[entry + 1]), side);
    EXPECT_EQ(read_at<std::uint16_t>(group, entry + 6), 32);  // bits per pixel
    const auto image_size = read_at<std::uint32_t>(group, entry + 8);
    const auto image_id = read_at<std::uint16_t>(group, entry + 12);

    const std::string_view image = resource_bytes(MAKEINTRESOURCEW(image_id), RT_ICON);
    ASSERT_EQ(image.size(), image_size);
    // A PNG file whose first chunk, IHDR, gives the size and 8-bit RGBA (colour type 6).
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_32(image, 16), sizes[i]);
    EXPECT_EQ(big_endian_32(image, 20), sizes[i]);
    EXPECT_EQ(image[24], 8);
    EXPECT_EQ(image[25], 6);
  }

  // The system reads the group: the image it picks for 32 x 32 loads.
  const HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 32,
                                   32, LR_DEFAULTCOLOR);
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) ::DestroyIcon(static_cast<HICON>(icon));
}

TEST(WindowsResources, TheVersionBlockNamesTheProductAndItsVersion) {
  wchar_t own_path[MAX_PATH * 2] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, own_path, MAX_PATH * 2), 0u);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(own_path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(own_path, 0, size, block.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The one translation the strings are kept under.
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t table[16];
  ::wsprintfW(table, L"%04x%04x", translation[0], translation[1]);

  const struct {
    const wchar_t* name;
    std::string expected;
  } strings[] = {
      {L"CompanyName", "Karvessa"},     {L"FileDescription", "Karvessa VPN"},
      {L"ProductName", "Karvessa VPN"}, {L"FileVersion", "0.1.0"},
      {L"ProductVersion", "0.1.0"},
  };
  for (const auto& s : strings) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + s.name;
    ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), &value, &length)) << to_utf8(s.name);
    EXPECT_EQ(to_utf8(static_cast<const wchar_t*>(value)), s.expected) << to_utf8(s.name);
  }
}

TEST(WindowsResources, TheManifestAsksForCommonControls6AndNothingElse) {
  EXPECT_EQ(resource_names(RT_MANIFEST), std::vector<std::wstring>{L"#1"});
  const std::string manifest(resource_bytes(MAKEINTRESOURCEW(1), RT_MANIFEST));
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
  EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
  for (const char* absent :
       {"requestedExecutionLevel", "trustInfo", "requireAdministrator", "highestAvailable"}) {
    EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
  }
  std::size_t dependencies = 0;
  for (std::size_t at = manifest.find("<dependency>"); at != std::string::npos;
       at = manifest.find("<dependency>", at + 1)) {
    ++dependencies;
  }
  EXPECT_EQ(dependencies, 1u);

  // The loader applied it: "comctl32.dll" comes from the side-by-side store's version 6.
  const HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  wchar_t path[MAX_PATH * 2] = {};
  ASSERT_GT(::GetModuleFileNameW(controls, path, MAX_PATH * 2), 0u);
  std::string loaded = to_utf8(path);
  std::transform(loaded.begin(), loaded.end(), loaded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(loaded.find("microsoft.windows.common-controls_6595b64144ccf1df_6.0."),
            std::string::npos)
      << loaded;
}

}  // namespace
}  // namespace kv::platform
