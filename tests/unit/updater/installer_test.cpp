/*
 * Checks the updater's installer handling: classifying a download by its first bytes, unpacking
 * the first installer from a ZIP into one new folder, refusing unsafe, damaged or unsupported
 * archives with nothing left on disk, building the exe and msiexec command lines, and naming and
 * protecting the update folder. Archives come from make_zip entries of name, data, compressed
 * bytes and method, where method 0 stores the data and method 8 takes the raw_deflate output. Each
 * failure case gets its own temporary folder, so files left by one case cannot hide or fake
 * another's result.
 */
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/scoped_umask.h"
#endif
#include "support/temp_dir.h"
#include "support/windows_command_line_split.h"
#include "unit/updater/updater_test_support.h"
#include "updater/zip.h"

namespace kv::updater {
namespace {

using kv::testing::split_windows_command_line;
using testing::error_of;
using testing::make_zip;
using testing::read_text;
using testing::ZipEntrySpec;

// Counts every file and folder below dir at any depth; zero means extraction left nothing, not
// even its own folder.
std::size_t count_entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

std::string raw_deflate(std::string_view data) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream with no zlib header or trailer, as ZIP method 8
  // stores it.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the largest output for this input, so one Z_FINISH call fits and the string is
  // then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(InstallerKind, ClassifiesByTheFirstBytes) {
  // A prefix one byte short of the 8-byte signature classifies as nothing, so every byte of it
  // must be present.
  const std::vector<std::pair<std::string, std::optional<InstallerKind>>> cases = {
      {std::string("PK\x03\x04rest", 8), InstallerKind::zip},
      {std::string("PK\x05\x06", 4), InstallerKind::zip},
      {std::string("PK\x07\x08", 4), InstallerKind::zip},
      {"MZ\x90", InstallerKind::exe},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", InstallerKind::msi},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A", std::nullopt},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"#!/bin/sh", std::nullopt},
  };
  for (const auto& [bytes, kind] : cases) {
    const auto got = classify_installer(bytes);
    if (kind) {
      // A recognised kind compares equal to the expected one; every unrecognised input gets the
      // same fixed message, empty input included.
      EXPECT_EQ(got, *kind) << bytes;
    } else {
      ASSERT_FALSE(got) << bytes;
      EXPECT_EQ(got.error(), "invalid updater binary format");
    }
  }
}

TEST(ZipExtraction, ReturnsTheFirstInstallerInArchiveOrder) {
  kv::testing::TempDir temp;
  // 200000 bytes compressed with method 8 exercise inflating a large entry, not just stored ones.
  const std::string payload(200000, 'x');
  const auto zip = make_zip({
      {"docs/", "", "", 0},
      {"docs/readme.txt", "read me", "", 0},
      {"bin/Setup.EXE", payload + "exe", raw_deflate(payload + "exe"), 8},
      {"other.msi", "msi", "", 0},
  });
  // other.msi is an installer too, but Setup.EXE comes first in archive order; the extension
  // matches regardless of case.
  const auto installer = extract_first_installer(zip, temp.path());
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(installer->filename(), "Setup.EXE");
  EXPECT_EQ(read_text(*installer), payload + "exe");
  // Everything sits in one new folder under the temporary folder.
  const auto folder = installer->parent_path().parent_path();
  EXPECT_EQ(folder.parent_path(), temp.path());
  // Every entry is extracted, not only the installer.
  EXPECT_EQ(read_text(folder / "docs" / "readme.txt"), "read me");
  EXPECT_EQ(read_text(folder / "other.msi"), "msi");
}

TEST(ZipExtraction, WithoutAnInstallerLeavesNothingBehind) {
  kv::testing::TempDir temp;
  const auto result =
      extract_first_installer(make_zip({{"setup.exe.txt", "no", "", 0}}), temp.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "binary for the current target not found in the archive");
  // After a failed search even the extraction folder is gone.
  EXPECT_EQ(count_entries(temp.path()), 0u);
}

TEST(ZipExtraction, RefusesPathsThatLeaveTheFolderBeforeWritingAnything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../evil.exe", "its path leads out of the extraction folder"},
      {"sub/../../evil.exe", "its path leads out of the extraction folder"},
      {"/tmp/evil.exe", "its path is absolute"},
      {"sub\\..\\..\\evil.exe", "its path has a backslash"},
      {"C:/evil.exe", "its path has a drive letter or a colon"},
      {"C:evil.exe", "its path has a drive letter or a colon"},
      {"sub//evil.exe", "its path has an empty or \".\" component"},
      {std::string("evil.exe\0.txt", 13), "its name holds a NUL character"},
      {"\xff.exe", "its name is not UTF-8"},
  };
  for (const auto& [name, why] : cases) {
    kv::testing::TempDir temp;
    const auto inner = temp.path() / "inner";
    std::filesystem::create_directory(inner);
    // A harmless first entry shows that the check runs before anything is written.
    const auto zip = make_zip({{"first.exe", "MZ", "", 0}, {name, "MZ evil", "", 0}});
    const auto result = extract_first_installer(zip, inner);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().ends_with("is refused: " + why)) << result.error();
    // Only the empty "inner" folder remains, so no entry was written.
    EXPECT_EQ(count_entries(temp.path()), 1u) << name;  // only "inner", empty
  }
  // The full message puts the name in backticks before "is refused:" and the reason.
  EXPECT_EQ(error_of(check_entry_name("../evil.exe")),
            "the archive entry `../evil.exe` is refused: its path leads out of the extraction "
            "folder");
}

TEST(ZipExtraction, RefusesDamagedAndUnsupportedArchives) {
  const std::string data(1000, 'a');
  std::string bad_crc = make_zip({{"a.exe", "MZ data", "", 0}});
  // 30 + 5 + 3: past the 30-byte local header and the 5-byte name "a.exe", one bit of the fourth
  // data byte flips, so the data no longer matches its stored checksum.
  bad_crc[30 + 5 + 3] ^= 1;  // a byte of the stored data
  std::string inflates_longer = raw_deflate(data);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a zip", "the update archive is not a readable ZIP file"},
      {make_zip({}).substr(0, 21), "the update archive is not a readable ZIP file"},
      {make_zip({{"a.exe", "MZ", "", 0}}).substr(20),
       "the update archive is not a readable ZIP file"},
      {bad_crc, "the archive entry `a.exe` is damaged"},
      {make_zip({{"a.exe", data.substr(0, 10), inflates_longer, 8}}),
       "the archive entry `a.exe` is damaged"},
      {make_zip({{"a.exe", data, inflates_longer.substr(0, 5), 8}}),
       "the archive entry `a.exe` is damaged"},
      {make_zip({{"a.exe", "x", "x", 12}}),
       "the archive entry `a.exe` uses the unsupported compression method 12"},
      {make_zip({{"A.exe", "x", "", 0}, {"a.EXE", "y", "", 0}}),
       "the archive has the entry `a.EXE` more than once"},
  };
  for (const auto& [zip, error] : cases) {
    kv::testing::TempDir temp;
    const auto result = extract_first_installer(zip, temp.path());
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error(), error);
    // No failure, even one found after the archive was opened, leaves anything in the folder.
    EXPECT_EQ(count_entries(temp.path()), 0u) << error;
  }
}

TEST(InstallerCommandLine, ModeSwitches) {
  using V = std::vector<std::string>;
  // The second argument selects the msiexec form (true) or the exe form (false); basic_ui gives
  // the exe no switches at all.
  EXPECT_EQ(install_mode_args(InstallMode::basic_ui, false), V{});
  EXPECT_EQ(install_mode_args(InstallMode::basic_ui, true), V{"/qb+"});
  EXPECT_EQ(install_mode_args(InstallMode::quiet, false), (V{"/S", "/R"}));
  EXPECT_EQ(install_mode_args(InstallMode::quiet, true), V{"/quiet"});
  EXPECT_EQ(install_mode_args(InstallMode::passive, false), (V{"/P", "/R"}));
  EXPECT_EQ(install_mode_args(InstallMode::passive, true), V{"/passive"});
}

TEST(InstallerCommandLine, ExeParametersQuoteLaunchArguments) {
  EXPECT_EQ(exe_installer_parameters(InstallMode::passive, {"--minimized"}, {}),
            "/P /R /UPDATE /ARGS --minimized");
  // With no mode switches and no launch arguments, only the two fixed markers remain.
  EXPECT_EQ(exe_installer_parameters(InstallMode::basic_ui, {}, {}), "/UPDATE /ARGS");

  const std::vector<std::string> launch = {"--profile",    R"(C:\My Files\say "hi")", "",
                                           "a/b",          R"(dir with space\)",      "tab\there",
                                           R"(plain\path)"};
  // The extra arguments come last and untouched, so "/D=C:\Karvessa VPN" keeps its space unquoted.
  const std::string params =
      exe_installer_parameters(InstallMode::quiet, launch, {"/D=C:\\Karvessa VPN"});
  // An empty argument becomes "", inner quotes are escaped, and a trailing backslash is doubled
  // before the closing quote so it cannot escape it.
  EXPECT_EQ(params, R"(/S /R /UPDATE /ARGS --profile "C:\My Files\say \"hi\"" "" "a/b" )"
                    R"("dir with space\\" "tab)"
                    "\t"
                    R"(here" plain\path /D=C:\Karvessa VPN)");

  // Read back the Windows way, every launch argument comes out unchanged.
  const auto args = split_windows_command_line(params);
  ASSERT_GE(args.size(), 4 + launch.size());
  // The first four tokens are /S /R /UPDATE /ARGS, so the launch arguments start at index 4.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4,
                                     args.begin() + 4 + static_cast<long>(launch.size())),
            launch);
}

TEST(InstallerCommandLine, MsiCommand) {
  const auto cmd = msi_command("C:\\Windows", "C:\\Temp\\karvessa-vpn.msi", InstallMode::passive,
                               {"/L*v", "C:\\Temp\\install.log"}, {"--minimized", "--x=\"q\""});
  // Given a Windows folder, the program is msiexec.exe under its System32; without one, the bare
  // name is used.
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\msiexec.exe");
  // Order: /i and the package, the mode switch, /promptrestart, the extra arguments, then the two
  // launch properties.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/i", "C:\\Temp\\karvessa-vpn.msi", "/passive",
                                                "/promptrestart", "/L*v", "C:\\Temp\\install.log",
                                                "AUTOLAUNCHAPP=True",
                                                "LAUNCHAPPARGS=\"--minimized --x=\"\"q\"\"\""}));

  const auto plain = msi_command(std::nullopt, "x.msi", InstallMode::quiet, {}, {"--minimized"});
  EXPECT_EQ(plain.program, "msiexec.exe");
  EXPECT_EQ(plain.args,
            (std::vector<std::string>{"/i", "x.msi", "/quiet", "/promptrestart",
                                      "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--minimized\""}));
}

TEST(InstallerCommandLine, MsiLaunchArgumentsKeepEmptyOnesAfterTheFirstText) {
  struct Case {
    std::vector<std::string> launch;
    std::string value;
  };
  // Empty arguments before the first text are dropped, those after it kept: {"", "a", ""} joins to
  // "a " and {"a", "", "b"} to "a  b".
  const std::vector<Case> cases = {
      {{}, ""},
      {{""}, ""},
      {{"", "", "--minimized"}, "--minimized"},
      {{"a", "", "b"}, "a  b"},
      {{"", "a", ""}, "a "},
      {{"", "", "a", "", "b", ""}, "a  b "},
  };
  for (const auto& c : cases) {
    const auto cmd = msi_command(std::nullopt, "x.msi", InstallMode::quiet, {}, c.launch);
    ASSERT_FALSE(cmd.args.empty());
    EXPECT_EQ(cmd.args.back(), "LAUNCHAPPARGS=\"" + c.value + "\"") << c.value;
  }
}

TEST(UpdateFolder, PathsOutsideAsciiAreNamedInUtf8AndNeverThrow) {
  // A user folder in Cyrillic: on Windows the narrow form of such a path is not UTF-8 (and
  // converting it can throw), so every message takes the path's UTF-8 text.
  kv::testing::TempDir tmp;
  // The u8 literal makes the path's UTF-8 form unambiguous on every platform.
  const std::filesystem::path downloads = tmp.path() / std::filesystem::path(u8"Загрузки");
  // The parent folder does not exist, so creating the update folder fails and the error names the
  // path.
  const auto missing = create_update_folder(downloads / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(
      missing.error().find("\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB8"),
      std::string::npos)
      << missing.error();

  std::filesystem::create_directories(downloads);
  const std::string installer = "MZ installer";
  const auto extracted = extract_first_installer(
      make_zip({{"\xD1\x83\xD1\x81\xD1\x82.EXE", installer, "", 0}}), downloads);
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(extracted->filename(), std::filesystem::path(u8"уст.EXE"));
  EXPECT_EQ(read_text(*extracted), installer);
}

#ifndef _WIN32
// The installer waits in its folder under the temporary folder until it runs: whatever the
// umask, nobody else may add anything there or change what is there.
TEST(UpdateFolder, IsTheUsersAloneUnderAnOpenUmask) {
  // An umask of 0 would leave new files writable by everyone, so the permissions checked below
  // must be set by the code itself.
  kv::testing::ScopedUmask open_umask(0);
  kv::testing::TempDir tmp;
  // The bare installer gets an update folder of its own, separate from the one the ZIP extraction
  // creates.
  const auto bare = write_installer("MZ installer", InstallerKind::exe, tmp.path());
  ASSERT_TRUE(bare) << bare.error();
  const auto zip = make_zip({{"docs/", "", "", 0}, {"bin/setup.exe", "MZ zipped", "", 0}});
  const auto extracted = extract_first_installer(zip, tmp.path());
  ASSERT_TRUE(extracted) << extracted.error();

  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
    const auto mode = entry.status().permissions();
    if (entry.is_directory()) {
      // Each folder is exactly the owner's read, write and search, with nothing for group or
      // others.
      EXPECT_EQ(mode, std::filesystem::perms::owner_all) << entry.path();
    } else {
      // Files may be readable by others but never writable by group or others.
      EXPECT_EQ(mode & (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
                std::filesystem::perms::none)
          << entry.path();
    }
    ++seen;
  }
  EXPECT_EQ(seen, 6u);  // two update folders, docs/, bin/ and two installers
}
#endif

TEST(InstallerStart, IsRefusedOffWindows) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows the expectation below never runs.
  GTEST_SKIP() << "Windows starts installers";
#endif
  EXPECT_EQ(
      error_of(start_installer("setup.exe", InstallerKind::exe, InstallMode::passive, {}, {})),
      kErrorInstallUnsupported);
}

}  // namespace
}  // namespace kv::updater
