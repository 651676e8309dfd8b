#pragma once

// Installing a portable copy as a system service and removing it again: one shell
// script run as root through pkexec. Root never runs code from the AppImage: the
// image's file system is unpacked with unsquashfs at the offset where the runtime
// ELF ends, from root's own copy, which must have the digests this process computed
// of what it checked. The copy goes to /opt, where no package puts files; a copy the
// package manager installed (its unit in /lib/systemd/system) is never touched.
// Runs on whichever worker thread calls it; no state of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace brand {

inline constexpr std::string_view kInstallDir = "/opt/pellamtarnovel";
inline constexpr std::string_view kInstalledExe = "/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client";
inline constexpr std::string_view kDesktopEntryDir = "/usr/local/share/applications";
inline constexpr std::string_view kDesktopEntryFile = "/usr/local/share/applications/pellamtarnovel.desktop";
// Where earlier releases installed the copy; removed when the package is not there.
inline constexpr std::string_view kOldInstallDir = "/usr/lib/pellamtarnovel";
inline constexpr std::string_view kOldDesktopEntryFile = "/usr/share/applications/pellamtarnovel.desktop";
inline constexpr std::string_view kManagedByPackage =
    "Il client è installato dal pacchetto del sistema: si aggiorna e si rimuove con il gestore dei pacchetti "
    "(sudo apt upgrade, sudo apt remove pellamtarnovel)";
inline constexpr std::string_view kChangedAfterCheck =
    "il file da installare è cambiato dopo la verifica: installazione annullata";
inline constexpr std::string_view kBrandTailName = "pellamtarnovel-brand.tail";
inline constexpr std::string_view kAuthorizationCancelled = "Autorizzazione annullata";
// pkexec found no polkit on the system bus: nothing there can ask for the password.
inline constexpr std::string_view kNoAdminPasswordService =
    "manca il servizio di sistema che chiede la password dell'amministratore (polkit): installa il pacchetto "
    "polkitd (sudo apt install polkitd) e riprova, oppure chiedi a chi amministra il computer di installare il "
    "programma";
// The folders of the PATH pkexec gives root's shell.
inline constexpr std::string_view kRootCommandPath = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view kNoUnsquashfs =
    "unsquashfs non trovato: installa il pacchetto squashfs-tools (sudo apt install squashfs-tools) e riprova";

// The systemd unit, 16 lines.
std::string unit_text();
std::string desktop_entry_text();

// Where the runtime ELF at the start of `head` (a prefix of the file) ends: the larger
// of the section header table's end and the last program segment's end.
wyq_common::Result<uint64_t> elf_end(std::string_view head);
// The offset of the squashfs image inside the AppImage at `path`, checked for its magic.
wyq_common::Result<uint64_t> appimage_squashfs_offset(const std::string& path);

// `app` and `tail` are quoted here; the digests are BLAKE2b-512 in hex (an empty
// `app_b2sum`: the AppImage is the person's own and is not checked).
std::string install_script_text(std::string_view app, uint64_t offset, std::string_view tail,
                                std::string_view tail_b2sum, std::string_view app_b2sum);
std::string uninstall_script_text();

// pkexec's end as the user reads it: 126, and 127 for a refusal, are a cancelled
// authorisation; otherwise the trimmed standard error.
wyq_common::Result<void> pkexec_outcome(int wait_status, std::string_view err);
// Runs `script` with "sh -c" through pkexec and waits for it.
wyq_common::Result<void> run_privileged(const std::string& script);

// Whether an executable unsquashfs is in one of the ':'-separated folders: checked
// before the administrator prompt, so that nobody authenticates for a script that
// cannot unpack the image.
wyq_common::Result<void> check_unsquashfs(std::string_view folders);
// Installs the AppImage at `appimage` with its brand payload; null or an error text.
// `b2sum`, when given, is the digest of the file that was verified: root installs
// only a copy with that digest.
wyq_common::Result<void> install_script(const std::string& appimage, const std::string& b2sum = "");
// Removes the service, the installed tree and its running processes.
wyq_common::Result<void> uninstall();
// Starts the installed executable two seconds from now, not as an AppImage.
void launch_installed();

}  // namespace brand
