#pragma once

// Shared by the AVI tests: running the tools, a scratch folder, and a
// small walker of the RIFF layout the engine writes.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bytes_be.h"
#include "qvr_fixture.h"

namespace avitest {

using qvrfix::Bytes;

inline std::string RunCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A shell command line that runs command under a file-size limit of the
// process (sh counts 512-byte blocks). The signal a write past the limit
// raises is ignored, so that the write is cut short at the limit and the
// rest of it fails with EFBIG.
inline std::string UnderFileSizeLimit(uint64_t bytes, const std::string& command)
{
    return "sh -c 'trap \"\" XFSZ; ulimit -f " + std::to_string(bytes / 512) + "; exec " + command + "'";
}

// The MD5 column of ffmpeg's framemd5 output for the first video stream.
inline std::vector<std::string> FrameMd5(const std::string& file)
{
    const std::string out = RunCommand(std::string(FFMPEG_EXECUTABLE) + " -v error -threads 1 -i " + file +
                                " -map 0:v:0 -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        md5.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5;
}

// The per-process folders, removed when the test process ends so that
// repeated runs leave none behind.
struct ProcessFolders {
    std::vector<std::string> paths;
    ~ProcessFolders()
    {
        std::error_code ignored;
        for (const std::string& path : paths) std::filesystem::remove_all(path, ignored);
    }
};

// A fresh folder under the test-output folder of the build. Test cases
// run as parallel processes: a fixture several cases make for themselves
// goes into a folder of the process (own = true), which goes away with it.
inline std::string ScratchDir(const std::string& name, bool own = false)
{
    const std::string dir =
        std::string(BIN_DIR) + "/../test-output/" + name + (own ? "_" + std::to_string(getpid()) : "");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (own) {
        static ProcessFolders folders;
        folders.paths.push_back(dir);
    }
    return dir;
}

struct Chunk {
    std::string tag;
    uint32_t offset;  // of the chunk header
    uint32_t size;
};

struct IndexEntry {
    std::string tag;
    uint32_t flags, offset, size;
};

// What a reader needs of an engine-written AVI: movi chunks in file order,
// the idx1 entries and a few header values.
struct AviFile {
    Bytes bytes;
    uint32_t moviFourcc = 0;
    std::vector<Chunk> chunks;
    std::vector<IndexEntry> index;
    uint64_t sttm = 0;
    bool sttmPresent = false;
    std::string software;

    uint32_t U32(uint32_t at) const { return GetUINT32LE(&bytes[at]); }
    std::string Tag(uint32_t at) const { return std::string(reinterpret_cast<const char*>(&bytes[at]), 4); }
};

inline void WalkInfo(AviFile& f, uint32_t at, uint32_t end)
{
    while (at + 8 <= end) {
        const uint32_t size = f.U32(at + 4);
        if (f.Tag(at) == "STTM") {
            f.sttm = GetUINT64(&f.bytes[at + 8]);
            f.sttmPresent = true;
        }
        if (f.Tag(at) == "ISFT") f.software = std::string(reinterpret_cast<const char*>(&f.bytes[at + 8]));
        at += 8 + size + (size & 1);
    }
}

inline AviFile ParseAvi(const std::string& path)
{
    AviFile f;
    f.bytes = qvrfix::ReadFile(path);
    uint32_t at = 12;
    while (at + 8 <= f.bytes.size()) {
        const std::string tag = f.Tag(at);
        const uint32_t size = f.U32(at + 4);
        if (tag == "LIST" && f.Tag(at + 8) == "INFO") WalkInfo(f, at + 12, at + 8 + size);
        if (tag == "LIST" && f.Tag(at + 8) == "movi") {
            f.moviFourcc = at + 8;
            for (uint32_t c = at + 12; c + 8 <= at + 8 + size;) {
                const uint32_t cs = f.U32(c + 4);
                f.chunks.push_back({f.Tag(c), c, cs});
                c += 8 + cs + (cs & 1);
            }
        }
        if (tag == "idx1")
            for (uint32_t e = at + 8; e + 16 <= at + 8 + size; e += 16)
                f.index.push_back({f.Tag(e), f.U32(e + 4), f.U32(e + 8), f.U32(e + 12)});
        at += 8 + size + (size & 1);
    }
    return f;
}

// A file system of its own for the failure cases (root only): a small
// tmpfs fills up, a read-only one refuses to create files.
class Mounted {
public:
    Mounted(const std::string& dir, const char* options) : dir_(dir)
    {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    ~Mounted()
    {
        if (mounted_) umount(dir_.c_str());
    }
    bool ok() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

}  // namespace avitest
