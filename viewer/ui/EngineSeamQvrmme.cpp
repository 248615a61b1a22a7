#include "EngineSeam.h"

#include "QVRMME.h"

#include <atomic>
#include <tuple>

namespace {

constexpr unsigned kWmUser = 0x0400;

std::atomic<void*> g_window{nullptr};
std::atomic<EnginePost> g_post{nullptr};

// Window message of each acknowledgement the main window serves; 0 = none.
unsigned MessageOfAck(unsigned ack)
{
    switch (ack) {
    case 2: return kWmUser + 52;   // open
    case 3: return kWmUser + 53;   // close
    case 4: return kWmUser + 54;   // stream configured
    case 5: return kWmUser + 55;   // play
    case 8: return kWmUser + 57;   // pause
    case 9: return kWmUser + 58;   // resume
    case 10: return kWmUser + 68;  // seek
    case 11: return kWmUser + 67;  // end of recording
    case 12: return kWmUser + 73;  // current frame again
    case 15: return kWmUser + 66;  // next frame
    case 16: return kWmUser + 65;  // previous frame
    case 17: return kWmUser + 63;  // exception
    case 20: return kWmUser + 72;  // export end
    case 21: return kWmUser + 74;  // QVR repair end
    case 22: return kWmUser + 75;  // MP4 repair end
    default: return 0;
    }
}

void Forward(uint32_t code, uint32_t param)
{
    unsigned message = MessageOfAck(code >> 24);
    EnginePost post = g_post.load();
    if (message && post)
        post(g_window.load(), message, code, param);
}

// Matches the engine's callback type whatever width its user value has;
// the main window is the engine's only client, so the user value is not
// needed to find it.
template <class F> struct AckThunk;
template <class R, class... A> struct AckThunk<R (*)(A...)> {
    static R Call(A... args)
    {
        auto all = std::forward_as_tuple(args...);
        Forward(uint32_t(std::get<2>(all)), uint32_t(std::get<3>(all)));
    }
    using User = std::tuple_element_t<1, std::tuple<A...>>;
};

}  // namespace

int EngineCreate(void** engine, void* window, EnginePost post)
{
    g_window = window;
    g_post = post;
    QVRMME_CTX* ctx = nullptr;
    using Thunk = AckThunk<QVRMME_ACK_CALLBACK>;
    int result = int(QVRMME_Create(&ctx, Thunk::User{}, &Thunk::Call, nullptr));
    *engine = ctx;
    return result;
}

void EngineDelete(void* engine)
{
    QVRMME_Delete(static_cast<QVRMME_CTX*>(engine));
    g_post = nullptr;
}
