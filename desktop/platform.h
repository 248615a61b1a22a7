#pragma once

// File-system and process services the desktop programs need beyond the
// window layer: removable drives, case-insensitive path look-up, the
// program's folder and the user's language, the program's single-instance
// lock and the per-user runtime folder.

#include <string>
#include <vector>

namespace desktop {

// Mount points of removable media (USB sticks, memory cards), from the
// kernel's mount table. The environment variable DESKTOP_REMOVABLE_DRIVES
// (colon-separated) or SetRemovableDrivesForTest replaces the list.
std::vector<std::string> RemovableDriveRoots();
void SetRemovableDrivesForTest(const std::vector<std::string>& roots);
void ClearRemovableDrivesForTest();

// The mount point that holds path (the longest matching one), "/" at worst.
std::string DriveRootOf(const std::string& path);
bool IsRemovableDrive(const std::string& root);

// base joined with the components of relative ("a/b/c"), each component
// matched without regard to case; "" when some component does not exist.
std::string ResolveNoCase(const std::string& base, const std::string& relative);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Folder of the running executable, "" when the system does not tell.
std::string ExecutableFolder();

// Keeps the current directory when it holds one of the files named by marks
// (matched without regard to case); otherwise makes the executable's folder
// the current directory and says so on the standard error. Returns the
// current directory afterwards.
std::string EnterProgramFolder(const std::vector<std::string>& marks);

// The user's language from the locale: the first of LC_ALL, LC_MESSAGES and
// LANG that is set decides; "ko" Korean, "zh" Chinese, "en" for anything else.
std::string UserLanguage();

// Replaces path's content with data through a temporary file in the same
// folder that is written, synced and renamed over path, so a reader sees the
// old or the new content and never a part. 0, or the errno of the step that
// failed; the temporary file is then removed and path is untouched. A file
// marked read-only (no write permission for anyone) or one this process may
// not write is not replaced: EACCES (or the error of the write test).
int ReplaceFile(const std::string& path, const std::string& data);

// Per-user runtime folder: $XDG_RUNTIME_DIR, else a private folder in /tmp;
// empty when there is no safe one. Chosen at the first call, for the life
// of the process: a program it starts is to be handed the same
// (XDG_RUNTIME_DIR).
std::string RuntimeDir();

// Takes an exclusive lock named name in the runtime folder and holds it for
// the life of the process (the kernel drops it when the process has ended,
// whatever way it ended).
enum class InstanceLock {
    kTaken,         // this process holds it now
    kHeld,          // another process holds it
    kUnavailable,   // it cannot be made (no runtime folder, no lock file)
};
InstanceLock AcquireInstanceLock(const std::string& name);

// The user's local application-data folder: $XDG_DATA_HOME, else
// ~/.local/share. Nothing is created.
std::string LocalAppDataDir();

// True when the machine has a network address outside 127.0.0.0/8 (no server
// is contacted). DESKTOP_ONLINE=1 or =0 in the environment decides instead.
bool HasNetworkAddress();

}  // namespace desktop
