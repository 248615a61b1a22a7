/*
 * Reads and updates INI files by loading the whole file into lines on every call, with no state
 * kept between calls. A read takes no lock and returns the first matching key. A write locks a
 * side file, re-reads, changes or adds one line, then hands the full text to ReplaceFile, so
 * comments and unrelated lines survive.
 */
#include "profile.h"

#include "platform.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace desktop {
namespace {

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool IsSectionLine(const std::string& line, std::string* name)
{
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return false;
    *name = Trim(t.substr(1, t.size() - 2));
    return true;
}

bool IsKeyLine(const std::string& line, const std::string& key, std::string* value)
{
    // The first '=' splits the line, so "a = b=c" has the key "a" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos || strcasecmp(Trim(line.substr(0, eq)).c_str(), key.c_str()) != 0)
        return false;
    *value = Trim(line.substr(eq + 1));
    return true;
}

void MakeParentFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

bool WriteWhole(const std::string& path, const std::vector<std::string>& lines)
{
    std::string data;
    for (const std::string& line : lines)
        data += line + "\r\n";
    return ReplaceFile(path, data) == 0;
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::string& path)
{
    bool inSection = false;
    for (const std::string& line : ReadLines(path)) {
        std::string name, value;
        if (IsSectionLine(line, &name))
            inSection = strcasecmp(name.c_str(), section.c_str()) == 0;
        else if (inSection && IsKeyLine(line, key, &value))
            return value;
    }
    return defaultValue;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path)
{
    MakeParentFolders(path);
    // The lock needs a file of its own: ReplaceFile renames a new file over path, so a lock on
    // path would stay with the replaced one.
    int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    flock(lockFd, LOCK_EX);

    // Read only after locking. Two writers starting from the same lines would each write back a
    // copy without the other's value.
    std::vector<std::string> lines = ReadLines(path);
    const std::string entry = key + "=" + value;
    bool inSection = false, done = false;
    // Index just past the section's last non-blank line, npos while the section is not found. With
    // "[A]", "x=1", "", "[B]" it ends as 2, so a new key goes below "x=1" and the blank line still
    // separates the sections.
    size_t sectionEnd = std::string::npos;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string name, old;
        if (IsSectionLine(lines[i], &name)) {
            if (inSection)
                break;
            inSection = strcasecmp(name.c_str(), section.c_str()) == 0;
            if (inSection)
                sectionEnd = i + 1;
        } else if (inSection) {
            if (IsKeyLine(lines[i], key, &old)) {
                lines[i] = entry;
                done = true;
            } else if (!Trim(lines[i]).empty()) {
                sectionEnd = i + 1;
            }
        }
    }
    if (!done && sectionEnd != std::string::npos) {
        lines.insert(lines.begin() + long(sectionEnd), entry);
    } else if (!done) {
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    }
    // Every line goes out with CRLF, whichever ending it was read with.
    bool ok = WriteWhole(path, lines);
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return ok;
}

}  // namespace desktop
