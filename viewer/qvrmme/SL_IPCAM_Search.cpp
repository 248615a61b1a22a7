/*
 * Finds network cameras by multicasting an SSDP request over UDP and collecting the answers into a
 * list that callers read one record at a time. SL_IPCAM_SearchOpen hangs a new record on the
 * engine and starts a discovery worker, which runs Search with a raw pointer to that record. The
 * worker appends while SL_IPCAM_SearchGet reads, so the record's own lock guards the list and the
 * cursor, and the engine's workerLock guards the pointer to the record. The record outlives the
 * worker: after a search has ended or been stopped, SL_IPCAM_SearchClose must run before another
 * can open.
 */
#include "SL_IPCAM_Search.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "IL.h"
#include "IL_Worker.h"
#include "PL_Socket.h"
#include "SL_Live.h"

struct SL_IPCAM_SEARCH {
    std::mutex lock;
    std::vector<QVRMME_IPCAM_INFO> found;
    // Index of the record SL_IPCAM_SearchGet hands out next. The list only grows at its end, so
    // the index stays right while the worker adds cameras.
    size_t cursor = 0;
};

namespace {

constexpr size_t kMaxCameras = 255;
constexpr uint32_t kDatagramBytes = 1000;
// Must agree with the "MX: 3" line in SL_IPCAM_SearchRequest, which is in seconds.
constexpr uint32_t kMxMs = 3000;   // the answer delay the request allows
constexpr uint32_t kSliceMs = 100;  // a stop is noticed within this
constexpr const char* kUsnPrefix = "uuid:UPnP-HVXDevice-1_0-";

std::mutex gSettingsLock;
SL_IPCAM_SEARCH_SETTINGS gSettings;

// Returns a copy, so a running search keeps the settings it began with and a later change reaches
// only the next one.
SL_IPCAM_SEARCH_SETTINGS Settings()
{
    std::lock_guard<std::mutex> lock(gSettingsLock);
    return gSettings;
}

bool Starts(const char* line, size_t length, const std::string& key)
{
    // The length test comes first because lines are not null-terminated: a line shorter than the
    // key must fail before memcmp reads past it.
    return length >= key.size() && std::memcmp(line, key.data(), key.size()) == 0;
}

// Cuts the text to fit and always terminates it: a room of 16 takes at most 15 bytes. The room
// must be at least 1, or room - 1 wraps around.
void CopyField(char* field, size_t room, const char* begin, const char* end)
{
    const size_t n = std::min(size_t(end - begin), room - 1);
    std::memcpy(field, begin, n);
    field[n] = '\0';
}

bool Listed(SL_IPCAM_SEARCH* search, const char* address)
{
    std::lock_guard<std::mutex> lock(search->lock);
    // A full list counts every sender as listed, so Search drops further answers without parsing
    // them.
    if (search->found.size() >= kMaxCameras) return true;
    return std::any_of(search->found.begin(), search->found.end(),
                       [&](const QVRMME_IPCAM_INFO& c) { return std::strcmp(c.address, address) == 0; });
}

enum class Wait { Ready, Silence, Stopped, Failed };

// Waits for the socket in short slices so that a stop is seen at once.
Wait WaitSocket(PL_SOCKET sock, bool forWrite, uint32_t timeoutMs, const std::atomic<bool>& stop)
{
    const uint64_t deadline = PL_GetClock() + timeoutMs;
    for (;;) {
        if (stop) return Wait::Stopped;
        const uint64_t now = PL_GetClock();
        if (now >= deadline) return Wait::Silence;
        const uint32_t slice = uint32_t(std::min<uint64_t>(deadline - now, kSliceMs));
        // select overwrites the set with its result, so it is built anew for each slice.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sock, &set);
        const PL_TIMEVAL limit{slice / 1000, (slice % 1000) * 1000};
        const int32_t ready = PL_SockSelect(sock + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &limit);
        if (ready < 0) return Wait::Failed;
        if (ready > 0) return Wait::Ready;
    }
}

uint32_t Search(SL_IPCAM_SEARCH* search, const std::atomic<bool>& stop)
{
    const SL_IPCAM_SEARCH_SETTINGS settings = Settings();
    const PL_SOCKET sock = PL_SockSocket(1);
    if (sock < 0) return QM_ERR_SYSTEM;
    uint32_t result = QM_ERR_OK;
    if (PL_SockBind(sock, nullptr, 0) != 0 || PL_SockMulticastTTL(sock, 1) != 0 ||
        (!settings.interfaceAddress.empty() && PL_SockMulticastInterface(sock, settings.interfaceAddress.c_str()) != 0))
        result = QM_ERR_SYSTEM;
    const std::string request = SL_IPCAM_SearchRequest(settings.deviceType);
    // One buffer serves every datagram; CopyField copies what is kept of an answer before the next
    // one overwrites it.
    std::vector<char> datagram(kDatagramBytes + 1);
    // Answers that keep coming cannot hold the search open for ever.
    const uint64_t end = PL_GetClock() + uint64_t(settings.rounds) * settings.roundMs + kMxMs;
    uint32_t silences = 0;
    bool sendPending = true;
    // Each pass either sends or listens. Any datagram, even a rejected one, starts a fresh roundMs
    // of listening but does not reset silences, so the request is repeated only after a full quiet
    // round.
    while (result == QM_ERR_OK && silences < settings.rounds && PL_GetClock() < end) {
        const Wait wait = WaitSocket(sock, sendPending, settings.roundMs, stop);
        if (wait == Wait::Stopped || wait == Wait::Failed) {
            result = QM_ERR_SYSTEM;
        } else if (wait == Wait::Silence) {
            // A socket that does not become writable within roundMs also counts as a silence, so a
            // blocked send cannot loop for ever.
            sendPending = true;
            ++silences;
        } else if (sendPending) {
            if (PL_SockSendTo(sock, request.data(), uint32_t(request.size()), settings.group.c_str(), settings.port) < 0)
                result = QM_ERR_SYSTEM;
            sendPending = false;
        } else {
            char sender[16] = {};
            const int32_t n = PL_SockRecvFrom(sock, datagram.data(), kDatagramBytes, sender);
            // Empty and oversized datagrams are not answers; anyone may send them.
            if (n <= 0 || Listed(search, sender)) continue;
            QVRMME_IPCAM_INFO camera{};
            if (!SL_IPCAM_ParseAnswer(datagram.data(), uint32_t(n), sender, settings.deviceType, &camera)) continue;
            std::lock_guard<std::mutex> lock(search->lock);
            search->found.push_back(camera);
        }
    }
    PL_SockClose(sock);
    return result;
}

SL_IPCAM_SEARCH* Record(QVRMME_CTX* engine)
{
    std::lock_guard<std::mutex> lock(engine->workerLock);
    return engine->cameraSearch;
}

}  // namespace

void SL_IPCAM_SetSearchSettings(const SL_IPCAM_SEARCH_SETTINGS& settings)
{
    std::lock_guard<std::mutex> lock(gSettingsLock);
    gSettings = settings;
}

std::string SL_IPCAM_SearchRequest(const std::string& deviceType)
{
    // The empty line at the end closes the header block. The Host line is fixed text; the group
    // and port in the settings decide only where the datagram is sent.
    return "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nST: " + deviceType +
           "\r\nMX: 3\r\n\r\n";
}

bool SL_IPCAM_ParseAnswer(const char* datagram, uint32_t length, const char* sender, const std::string& deviceType,
                          QVRMME_IPCAM_INFO* out)
{
    *out = QVRMME_IPCAM_INFO{};
    // Rejects other traffic early, such as another client's M-SEARCH or a NOTIFY, before any line
    // is looked at.
    if (!Starts(datagram, length, "HTTP/1.1 ")) return false;
    bool status = false, target = false, usn = false;
    const std::string st = "ST: " + deviceType, usnPrefix = std::string("USN: ") + kUsnPrefix;
    SL_ForEachLine(datagram, length, true, kDatagramBytes, [&](const char* line, size_t n) {
        const char* end = line + n;
        if (Starts(line, n, "HTTP/1.1 ")) status = Starts(line + 9, n - 9, "200");
        else if (Starts(line, n, st) && n == st.size()) target = true;
        else if (Starts(line, n, usnPrefix) && n == usnPrefix.size() + 12 + 2 + deviceType.size() &&
                 Starts(line + usnPrefix.size() + 12, n - usnPrefix.size() - 12, "::" + deviceType)) {
            usn = true;
            CopyField(out->cameraId, sizeof out->cameraId, line + usnPrefix.size(), line + usnPrefix.size() + 12);
        } else if (Starts(line, n, "Name: ")) CopyField(out->name, sizeof out->name, line + 6, end);
        else if (Starts(line, n, "Model: ")) CopyField(out->model, sizeof out->model, line + 7, end);
        else if (Starts(line, n, "Guest: ")) out->guest = n > 7 && line[7] == '1';
    });
    // Lines may come in any order, so the verdict waits until all are read. On false, out may
    // already hold some fields and must not be used.
    if (!status || !target || !usn) return false;
    CopyField(out->address, sizeof out->address, sender, sender + std::strlen(sender));
    return true;
}

uint32_t SL_IPCAM_SearchOpen(QVRMME_CTX* engine)
{
    if (!engine) return QM_ERR_INVALID_ARG;
    auto* search = new (std::nothrow) SL_IPCAM_SEARCH;
    if (!search) return QM_ERR_NO_MEMORY;
    {
        std::lock_guard<std::mutex> lock(engine->workerLock);
        if (engine->cameraSearch) {
            delete search;
            return QM_ERR_INVALID_STATE;
        }
        // The record is in place before the worker starts, so SL_IPCAM_SearchGet works from the
        // first answer on, and a second open is refused meanwhile.
        engine->cameraSearch = search;
    }
    const uint32_t rc = IL_WorkerOpen(engine, IL_WORKER_DISCOVERY, QM_CMD_ACK_IPCAMSEARCH_END,
                                      [search](const std::atomic<bool>& stop) { return Search(search, stop); });
    if (rc != QM_ERR_OK) {
        std::lock_guard<std::mutex> lock(engine->workerLock);
        // No worker took the record, so it is unhooked and freed here; otherwise the next open
        // would be refused.
        engine->cameraSearch = nullptr;
        delete search;
    }
    return rc;
}

uint32_t SL_IPCAM_SearchStop(QVRMME_CTX* engine)
{
    return IL_WorkerClose(engine, IL_WORKER_DISCOVERY);
}

uint32_t SL_IPCAM_SearchClose(QVRMME_CTX* engine)
{
    // The worker holds a raw pointer to the record, so it has to end first. If closing it fails,
    // the record stays in place and the close can be tried again.
    const uint32_t rc = IL_WorkerClose(engine, IL_WORKER_DISCOVERY);
    if (rc != QM_ERR_OK) return rc;
    SL_IPCAM_SEARCH* search = nullptr;
    {
        std::lock_guard<std::mutex> lock(engine->workerLock);
        std::swap(search, engine->cameraSearch);
    }
    delete search;
    return QM_ERR_OK;
}

uint32_t SL_IPCAM_SearchGet(QVRMME_CTX* engine, QVRMME_IPCAM_INFO* info, bool first)
{
    if (!engine || !info) return QM_ERR_INVALID_ARG;
    SL_IPCAM_SEARCH* search = Record(engine);
    if (!search) return QM_ERR_INVALID_STATE;
    std::lock_guard<std::mutex> lock(search->lock);
    if (first) search->cursor = 0;
    // The cursor stays where it is at the end of the list, so while the search runs a later call
    // with first false can still return a camera found since.
    if (search->cursor >= search->found.size()) return QM_ERR_NO_MORE;
    *info = search->found[search->cursor++];
    return QM_ERR_OK;
}
