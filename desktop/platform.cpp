/*
 * Gives the desktop programs their operating system services: removable drives, file lookup
 * without regard to case, program and data folders, a single-instance lock, file replacement and a
 * network check. Drive questions start from RemovableDriveRoots, which takes its list from a test
 * override, an environment variable or the mount table, in that order. The instance lock lives in
 * the folder RuntimeDir has settled on. Failures come back as empty strings, false, a lock state
 * or an errno value, not as exceptions of this code's own.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace desktop {
namespace {

// Guards g_override, which tests may set or clear while another thread asks for the drives.
std::mutex g_overrideMutex;
std::optional<std::vector<std::string>> g_override;

std::vector<std::string> SplitColons(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':'))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// Mount-table fields escape blanks and a few other characters as \ooo.
std::string UnescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three more characters behind it. In
        // "/media/My\040Disk" the digits 040 are octal for 32, a blank, and the index skips past
        // them.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += char(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

struct Mount {
    std::string device;
    std::string point;
};

std::vector<Mount> ReadMounts()
{
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Mount m;
        if (fields >> m.device >> m.point)
            mounts.push_back({UnescapeMountField(m.device), UnescapeMountField(m.point)});
    }
    return mounts;
}

// A file that is missing or does not start with a number reads as false.
bool ReadFlag(const std::string& path)
{
    std::ifstream in(path);
    int value = 0;
    return (in >> value) && value == 1;
}

// A block device is removable when the kernel says so for it or for the
// disk that holds the partition.
bool IsRemovableDevice(const std::string& device)
{
    // File systems without a device node, such as proc or tmpfs, stop here.
    if (device.rfind("/dev/", 0) != 0)
        return false;
    // Links are resolved first because the kernel lists block devices under their real names.
    char resolved[PATH_MAX];
    if (!realpath(device.c_str(), resolved))
        return false;
    std::string name = std::string(resolved).substr(std::string(resolved).rfind('/') + 1);
    std::string sys = "/sys/class/block/" + name;
    if (ReadFlag(sys + "/removable"))
        return true;
    // The class entry is a link into the device tree, so ".." leads to the disk that holds the
    // partition: for sdb1 this reads the flag of sdb.
    return FileExists(sys + "/partition") && ReadFlag(sys + "/../removable");
}

bool IsDesktopMediaPoint(const std::string& point)
{
    return point.rfind("/media/", 0) == 0 || point.rfind("/run/media/", 0) == 0;
}

}  // namespace

std::vector<std::string> RemovableDriveRoots()
{
    {
        std::lock_guard lock(g_overrideMutex);
        if (g_override)
            return *g_override;
    }
    // A variable that is set but empty means no removable drives; the mount table is then not
    // read.
    if (const char* env = std::getenv("DESKTOP_REMOVABLE_DRIVES"))
        return SplitColons(env);
    std::vector<std::string> roots;
    for (const Mount& m : ReadMounts())
        if (IsDesktopMediaPoint(m.point) || IsRemovableDevice(m.device))
            roots.push_back(m.point);
    return roots;
}

void SetRemovableDrivesForTest(const std::vector<std::string>& roots)
{
    std::lock_guard lock(g_overrideMutex);
    g_override = roots;
}

void ClearRemovableDrivesForTest()
{
    std::lock_guard lock(g_overrideMutex);
    g_override.reset();
}

// The character after the root must be a slash, so "/media/usb10" is not under "/media/usb1".
// Roots other than "/" are expected without a trailing slash.
static bool IsUnder(const std::string& path, const std::string& root)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path == root || (path.rfind(root, 0) == 0 && path.size() > root.size() && path[root.size()] == '/');
}

// The longest matching root wins, since mounts nest: "/media/usb/a.txt" lies under both "/" and
// "/media/usb" and gets the latter. Paths are compared as text, without resolving links.
std::string DriveRootOf(const std::string& path)
{
    std::string best = "/";
    std::vector<std::string> candidates = RemovableDriveRoots();
    for (const Mount& m : ReadMounts())
        candidates.push_back(m.point);
    for (const std::string& root : candidates)
        if (IsUnder(path, root) && root.size() > best.size())
            best = root;
    return best;
}

// Only an exact root matches, so a path inside a drive has to go through DriveRootOf first.
bool IsRemovableDrive(const std::string& root)
{
    for (const std::string& r : RemovableDriveRoots())
        if (r == root)
            return true;
    return false;
}

// True for folders too; a link whose target is missing counts as absent.
bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string FindEntryNoCase(const std::string& folder, const std::string& name)
{
    // The exact spelling is preferred. Otherwise the first match in directory order is taken, and
    // that order is not defined when names differ only in case.
    if (FileExists(folder + "/" + name))
        return name;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Walks the path one part at a time and takes each name as it is spelled on disk: "DATA/Map.html"
// under "/opt/app" can become "/opt/app/Data/map.html". The result is empty as soon as one part
// has no match.
std::string ResolveNoCase(const std::string& base, const std::string& relative)
{
    std::string path = base;
    // Trailing slashes go, but a lone "/" stays, and the join below adds no second slash to it.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        std::string entry = FindEntryNoCase(path.empty() ? "/" : path, part);
        if (entry.empty())
            return "";
        path += (path == "/" ? "" : "/") + entry;
    }
    return FileExists(path) ? path : "";
}

std::string ExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    // readlink does not terminate the text, so the string is built from the returned length.
    const std::string executable(path, size_t(length));
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : executable.substr(0, slash);
}

// One mark found in the current folder is enough to stay there. Otherwise the whole process
// changes to the executable's folder, which affects every relative path used afterwards. If that
// fails, the current folder is returned unchanged.
std::string EnterProgramFolder(const std::vector<std::string>& marks)
{
    char buffer[PATH_MAX];
    const std::string current = getcwd(buffer, sizeof buffer) ? buffer : "";
    for (const std::string& mark : marks)
        if (!current.empty() && !ResolveNoCase(current, mark).empty())
            return current;
    const std::string folder = ExecutableFolder();
    if (folder.empty() || chdir(folder.c_str()) != 0)
        return current;
    std::fprintf(stderr, "%s: %s holds none of the program's files; working in the program's folder %s\n",
                 program_invocation_short_name, current.c_str(), folder.c_str());
    return folder;
}

std::string UserLanguage()
{
    // The first variable with a value decides alone: LC_ALL of "de_DE.UTF-8" gives "en" even if
    // LANG starts with "ko".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        const std::string locale = value;
        if (locale.rfind("ko", 0) == 0)
            return "ko";
        if (locale.rfind("zh", 0) == 0)
            return "zh";
        return "en";
    }
    return "en";
}

namespace {

std::string ChooseRuntimeDir()
{
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir && IsDirectory(dir))
        return dir;
    std::string dir = "/tmp/desktop-runtime-" + std::to_string(getuid());
    // The result is ignored because the folder may already exist; the check below decides whether
    // it can be used.
    mkdir(dir.c_str(), 0700);
    struct stat st;
    // lstat does not follow links, so a link to a folder is turned down, as is a folder that group
    // or others can access.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077))
        return "";  // someone else's folder: no runtime folder
    return dir;
}

}  // namespace

// Chosen once: a runtime folder made while the program runs (a fresh
// account's folders are made on first use) does not move its endpoints and
// lock away from where its peers look.
std::string RuntimeDir()
{
    static const std::string dir = ChooseRuntimeDir();
    return dir;
}

InstanceLock AcquireInstanceLock(const std::string& name)
{
    std::string dir = RuntimeDir();
    if (dir.empty())
        return InstanceLock::kUnavailable;
    std::string path = dir + "/" + name + ".lock";
    // Close-on-exec keeps a program started from this one from inheriting the descriptor and
    // holding the lock after this one ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return InstanceLock::kUnavailable;
    // The lock belongs to this open of the file, so a second call with the same name in the same
    // process also reports kHeld.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? InstanceLock::kHeld : InstanceLock::kUnavailable;
    }
    return InstanceLock::kTaken;  // the descriptor stays open; the kernel drops the lock at exit
}

}  // namespace desktop

namespace desktop {

// Returns 0 or an errno value. The data goes to a temporary file beside the target, which is then
// renamed over it, so a reader sees the old content or the new but no part of either. The
// temporary name is fixed for each path, so calls for one path must not overlap.
int ReplaceFile(const std::string& path, const std::string& data)
{
    // The rename would replace a protected file whatever its mode says. The
    // mode is asked first, since the superuser passes every write test.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0) {
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return EACCES;
        if (access(path.c_str(), W_OK) != 0)
            return errno;
    }
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    for (size_t done = 0; done < data.size() && !error;) {
        // A write may take only part of the data, so the loop continues from what is done; an
        // interrupted write is simply tried again.
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno != EINTR)
            error = errno;
        else if (put > 0)
            done += size_t(put);
    }
    // The data must be on disk before the rename, or a power loss could leave the new name on an
    // incomplete file.
    if (!error && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        unlink(temp.c_str());
        return error;
    }
    const size_t slash = path.rfind('/');
    // "a.ini" gives ".", "/a.ini" gives "/" and "/x/a.ini" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);  // the rename itself reaches the card
        close(dir);
    }
    return 0;
}

std::string LocalAppDataDir()
{
    if (const char* data = getenv("XDG_DATA_HOME"); data && *data)
        return data;
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/.local/share";
}

bool HasNetworkAddress()
{
    // A non-empty setting replaces the check: "1" means online, anything else offline.
    if (const char* forced = getenv("DESKTOP_ONLINE"); forced && *forced)
        return std::string(forced) == "1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        found = (address >> 24) != 127;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace desktop
