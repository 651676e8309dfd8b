#pragma once

// The update check and the install of what it found: the release file is streamed
// to a private file beside its target while its signature is checked, and only a
// verified file is swapped in, in steps after which the program file always exists.
// Everything here blocks; the page's commands run it on the framework's workers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/fetch.h"
#include "updater/release.h"
#include "wyq_common/error.h"

namespace updater {

inline constexpr std::string_view kNothingToInstall = "Nessun aggiornamento da installare";
// A build without a feed: the page tells what is true of the running copy.
inline constexpr std::string_view kNoReleaseFeed = "builder error: no release feed in this build";
// A copy the package manager installed: it alone updates it.
inline constexpr std::string_view kFromPackageManager = "Gli aggiornamenti arrivano dal gestore dei pacchetti del sistema";
inline constexpr std::string_view kBadFormat = "formato non valido";
inline constexpr std::string_view kTempName = "pellamtarnovel-update.AppImage";

// The manifest's offer, none when it offers nothing newer, or the client's error text.
wyq_common::Result<std::optional<PendingUpdate>> check(const Settings& settings);

// `path` with the extension of its last component replaced by `extension`.
std::string with_extension(const std::string& path, std::string_view extension);

enum class SwapStep { Synced, Linked, Renamed };

// Puts the fsynced file `staged` in place of `program`, keeping the old one as its
// "update-old" name: link the backup, rename over, sync the directory.
// `stop_after` stands in for a crash in tests: true ends the swap right there.
wyq_common::Result<void> swap_into_place(const std::string& staged, const std::string& program,
                                         const std::function<bool(SwapStep)>& stop_after = {});

// Starts `program` after two seconds, detached, so that this process can end first.
wyq_common::Result<void> restart_program(const std::string& program);

struct InstallEnv {
  Settings settings;
  FetchLimits limits;
  bool appimage = true;  // APPIMAGE is set: replace the program's own file
  std::function<wyq_common::Result<std::string>()> program_path;
  std::string tmpdir = "/tmp";
  // The installed case: installs the AppImage at the path system-wide, once root's
  // own copy of it has the BLAKE2b-512 digest (hex) of what was verified here.
  std::function<wyq_common::Result<void>(const std::string& appimage, const std::string& b2sum)> install_script;
  std::function<void()> launch_installed;
  std::function<wyq_common::Result<void>(const std::string&)> restart = restart_program;
  std::function<bool(SwapStep)> stop_after;
};

// Downloads, verifies and installs `update`.
wyq_common::Result<void> download_and_install(const PendingUpdate& update, const InstallEnv& env);

// The signed file's trusted comment must name the offered version (`version:X`),
// and it must be newer than `running`.
wyq_common::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered,
                                              std::string_view running = kRunningVersion);

}  // namespace updater
