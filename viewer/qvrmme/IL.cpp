/*
 * Carries out the client's commands for the engine's URL as chains of asynchronous stages, all on
 * the engine thread. The thread loop takes messages from the engine queue: commands line up and
 * run one at a time, while answers from the source, decoders, renderers and recorder go to the
 * sequencer. A stage calls into one layer, then records which answer it expects and from whom as a
 * bit mask; the answer that clears the last bit runs the stored continuation, which starts the
 * next stage or acknowledges the command. The first failure of a sequence is kept and reported at
 * its end. Fields that client threads also read are changed under the engine's URL lock.
 */
#include "IL.h"

#include <cstdlib>
#include <new>

#include "CL.h"
#include "ML.h"
#include "RL.h"
#include "SL.h"
#include "UT_BUFFER.h"
#include "UT_CLOCK.h"
#include "UT_LOG.h"

namespace {

using Next = std::function<void()>;

// Also decides what counts as a command: IsCommand treats an id as a command when it has an
// acknowledgement here, so an id left out of the table is handled as an answer, and 0 must stay
// free as an acknowledgement code.
uint32_t AckOf(uint32_t command)
{
    switch (command) {
    case IL_MSG_OPEN: return QM_CMD_ACK_URLOPEN;
    case IL_MSG_CLOSE: return QM_CMD_ACK_URLCLOSE;
    case IL_MSG_CONFIGURE: return QM_CMD_ACK_SETSTREAMCONFIG;
    case IL_MSG_PLAY: return QM_CMD_ACK_URLPLAY;
    case IL_MSG_STOP: return QM_CMD_ACK_URLSTOP;
    case IL_MSG_PAUSE: return QM_CMD_ACK_URLPAUSE;
    case IL_MSG_RESUME: return QM_CMD_ACK_URLRESUME;
    case IL_MSG_SEEK: return QM_CMD_ACK_URLSEEK;
    case IL_MSG_SHOW_CURRENT: return QM_CMD_ACK_CURRENTFRAME;
    case IL_MSG_RECORD_START: return QM_CMD_ACK_RECORDSTART;
    case IL_MSG_RECORD_END: return QM_CMD_ACK_RECORDEND;
    case IL_MSG_NEXT_FRAME: return QM_CMD_ACK_NEXTFRAME;
    case IL_MSG_PREV_FRAME: return QM_CMD_ACK_PREVFRAME;
    default: return 0;
    }
}

bool IsCommand(uint32_t id)
{
    return AckOf(id) != 0;
}

uint32_t State(const IL_URL_CTX* url)
{
    return IL_Load(url->info.state);
}

// The state is stored before the waiters are woken, so a woken thread that reads it finds the new
// value.
void SetState(IL_URL_CTX* url, uint32_t state)
{
    IL_Store(url->info.state, state);
    IL_StateChanged(url);
}

// These range tests need each layer's message ids to lie together between the two named ends.
// LayerFailed uses them to tell which layer the current stage waits for, OnAnswer to spot the
// source's answers.
bool IsDecoderAnswer(uint32_t id) { return id >= CL_MSG_ERROR && id <= CL_MSG_SEEK_POSITION; }
bool IsRendererAnswer(uint32_t id) { return id >= RL_MSG_OPENED && id <= RL_MSG_AUDIO_SKIPPED; }
bool IsSourceAnswer(uint32_t id) { return id >= SL_MSG_ERROR && id <= SL_MSG_SETUP; }

// Stream ids are the sources' own (MP4 track ids, for one, need not run
// 1, 2, ...): a stream's slot is the place of its record in the URL.
uint32_t SlotBit(const IL_URL_CTX* url, uint16_t streamId)
{
    // With stream id 7 in the third record the slot is 2 and the bit 4. An unknown stream gives 0,
    // which matches no await mask, so OnAnswer drops its message.
    const int slot = IL_SlotOf(url, streamId);
    return slot >= 0 ? 1u << slot : 0;
}

// Worked out afresh for each stage, so a stream whose decoder or renderer failed in the meantime
// is left out of the stages that follow.
uint32_t PlayableMask(const IL_URL_CTX* url)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i)
        if (url->slot[i].playable) mask |= 1u << i;
    return mask;
}

uint32_t TypeMask(const IL_URL_CTX* url, uint32_t mask, uint32_t type)
{
    uint32_t out = 0;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i)
        if ((mask & (1u << i)) && url->info.pStream[i] && url->info.pStream[i]->type == type) out |= 1u << i;
    return out;
}

}  // namespace

// Runs the command sequences of the engine's URL. One per engine, living
// as long as the engine thread, so the stages' continuations can refer to it.
class IL_Sequencer {
public:
    explicit IL_Sequencer(QVRMME_CTX* engine) : e_(engine) {}
    // Has to come before Start or OnAnswer for each message, because FreeURL deletes the URL and
    // leaves the old pointer behind in url_.
    void Bind(IL_URL_CTX* url) { url_ = url; }

    void Start(const UT_MSG& msg);
    void OnAnswer(const UT_MSG& msg);

private:
    QVRMME_CTX* e_;
    IL_URL_CTX* url_ = nullptr;

    void Await(uint32_t answerId, uint32_t mask, Next next);
    // Keeps the first failure of the sequence; later ones do not overwrite it. It stops nothing: a
    // continuation that must not go on after a failure has to test stageResult itself.
    void Fail(uint32_t result)
    {
        if (result != QM_ERR_OK && url_->stageResult == QM_ERR_OK) url_->stageResult = result;
    }
    void Finish(uint32_t result, uint64_t value = 0, uint16_t streamId = 0);

    void ToDecoders(uint32_t answerId, uint32_t mask, uint32_t (*call)(CL_CTX*), Next next);
    void ToRenderers(uint32_t answerId, uint32_t mask, uint32_t (*call)(RL_CTX*), Next next);
    void ToSource(uint32_t answerId, uint32_t result, Next next);

    void Open();
    void OpenStreams();
    void FinishOpen();
    void Configure(uint16_t streamId);
    void Play(bool resume);
    void Pause();
    void Stop();
    void Seek();
    void SeekAtSource();
    void SeekDone();
    void ResumeAfterSeek(Next last);
    void ShowFirstFrameAndPause();
    void NextFrame();
    void PrevFrame();
    void ShowCurrent(uint16_t streamId);
    void RecordStart();
    void RecordEnd();
    void RecordingEnded(uint32_t result);
    void WriteFailed(const UT_MSG& msg);
    void FreeRecordPath();
    void Close();
    void CloseDecoders();
    void CloseSource();
    void FreeURL();
    void StreamEnded(const UT_MSG& msg);
    void EndFailedStream(const UT_MSG& msg, uint32_t result);
    void LayerFailed(const UT_MSG& msg);
    bool Precondition(uint32_t command, uint16_t streamId) const;
    void Refuse(uint32_t result) { Finish(result); }
};

namespace {

// The two states in which the pipeline is active. Seek applies this to the state at the command's
// start, since the sequence itself changes the current one.
bool WasRunning(uint32_t state)
{
    return state == QM_URL_STATE_BUFFERING || state == QM_URL_STATE_PLAYING;
}

}  // namespace

// With nothing to wait for, the continuation runs at once inside this call, so a chain may be
// finished before its first stage call returns. Otherwise the stage is recorded after the layers
// were called; answers come through the queue this same thread reads, so none can be handled
// before the stage is in place.
void IL_Sequencer::Await(uint32_t answerId, uint32_t mask, Next next)
{
    if (mask == 0) {
        url_->stage = {};
        next();
        return;
    }
    url_->stage.answerId = answerId;
    url_->stage.awaitMask = mask;
    url_->stage.next = std::move(next);
}

// Ends the running command. The acknowledgement code and handle are taken before pendingCmd is
// cleared, and the engine is marked idle before the callback runs, so that StartNextCommand can
// take up the next waiting command.
void IL_Sequencer::Finish(uint32_t result, uint64_t value, uint16_t streamId)
{
    const uint32_t ack = AckOf(url_->pendingCmd);
    const uint16_t handle = url_->info.handle;
    url_->stage = {};
    url_->pendingCmd = 0;
    e_->sequenceRunning = false;
    IL_Acknowledge(e_, ack, result, handle, streamId, value);
}

// Calls one function on every live decoder in the mask and waits for just those that accepted.
// With mask 3 and a refusal from slot 1, the refusal goes to Fail and the stage waits with mask 1.
// If none accepts, the continuation runs at once.
void IL_Sequencer::ToDecoders(uint32_t answerId, uint32_t mask, uint32_t (*call)(CL_CTX*), Next next)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) {
        IL_STREAM_SLOT& s = url_->slot[i];
        if (!(mask & (1u << i)) || !s.decoder || !s.decoderAlive) continue;
        const uint32_t rc = call(s.decoder);
        if (rc == QM_ERR_OK) sent |= 1u << i;
        else Fail(rc);
    }
    Await(answerId, sent, std::move(next));
}

void IL_Sequencer::ToRenderers(uint32_t answerId, uint32_t mask, uint32_t (*call)(RL_CTX*), Next next)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) {
        IL_STREAM_SLOT& s = url_->slot[i];
        if (!(mask & (1u << i)) || !s.renderer || !s.rendererAlive) continue;
        const uint32_t rc = call(s.renderer);
        if (rc == QM_ERR_OK) sent |= 1u << i;
        else Fail(rc);
    }
    Await(answerId, sent, std::move(next));
}

// The source call has already been made by the time this runs, since its result is the argument. A
// refused call is noted and the continuation still runs, so a pause or stop chain reaches its end
// even when the source refuses.
void IL_Sequencer::ToSource(uint32_t answerId, uint32_t result, Next next)
{
    if (result != QM_ERR_OK) {
        Fail(result);
        Await(answerId, 0, std::move(next));
        return;
    }
    Await(answerId, IL_AWAIT_SOURCE, std::move(next));
}

bool IL_Sequencer::Precondition(uint32_t command, uint16_t streamId) const
{
    const uint32_t state = State(url_);
    const bool video = IL_HasPlayableVideo(url_);
    switch (command) {
    case IL_MSG_PLAY: return state == QM_URL_STATE_OPENED || state == QM_URL_STATE_STOPPED;
    // A range test: it depends on the state values from BUFFERING to PAUSED being consecutive,
    // with no state between them that must not be stopped.
    case IL_MSG_STOP: return state >= QM_URL_STATE_BUFFERING && state <= QM_URL_STATE_PAUSED;
    case IL_MSG_PAUSE: return state == QM_URL_STATE_PLAYING && SL_IsSeekable(url_->pSource);
    case IL_MSG_RESUME: return state == QM_URL_STATE_PAUSED && SL_IsSeekable(url_->pSource);
    case IL_MSG_SEEK:
        if (state == QM_URL_STATE_NEW || !SL_IsSeekable(url_->pSource)) return false;
        // Without playable video a seek is taken only while running, because the other path in
        // SeekDone ends by showing a first video frame.
        return video || state == QM_URL_STATE_BUFFERING || state == QM_URL_STATE_PLAYING;
    case IL_MSG_NEXT_FRAME:
    case IL_MSG_PREV_FRAME:
        return (state == QM_URL_STATE_OPENED || state == QM_URL_STATE_PAUSED) && video &&
               SL_IsSeekable(url_->pSource);
    // RecordEnd uses the recorder without testing it again, so this check has to stay ahead of it.
    case IL_MSG_RECORD_END: return url_->pRecorder && url_->info.pRecordPath;
    case IL_MSG_SHOW_CURRENT: {
        if (state != QM_URL_STATE_OPENED && state != QM_URL_STATE_PAUSED) return false;
        const int slot = IL_SlotOf(url_, streamId);
        return slot >= 0 && url_->slot[slot].playable && url_->slot[slot].renderer;
    }
    default: return true;
    }
}

void IL_Sequencer::Start(const UT_MSG& msg)
{
    if (e_->log) UT_LOG_Printf(e_->log, "command %u url %u state %u", msg.id, msg.handle, State(url_));
    url_->pendingCmd = msg.id;
    url_->stageResult = QM_ERR_OK;
    // Sequences overwrite the URL's state on their way. This copy lets Seek and SeekDone know
    // whether playback has to be resumed afterwards.
    url_->startState = State(url_);
    url_->commandStream = msg.streamId;
    e_->sequenceRunning = true;
    // The sequence counts as running before the check, so a refusal takes the ordinary way out
    // through Finish, which acknowledges it under the command's own code and marks the engine idle
    // again.
    if (!Precondition(msg.id, msg.streamId)) {
        Refuse(QM_ERR_INVALID_STATE);
        return;
    }
    switch (msg.id) {
    case IL_MSG_OPEN: Open(); break;
    case IL_MSG_CLOSE: Close(); break;
    case IL_MSG_CONFIGURE: Configure(msg.streamId); break;
    case IL_MSG_PLAY: Play(false); break;
    case IL_MSG_RESUME: Play(true); break;
    case IL_MSG_PAUSE: Pause(); break;
    case IL_MSG_STOP: Stop(); break;
    case IL_MSG_SEEK:
        url_->seekTarget = UT_MSG_GetTime(&msg);
        Seek();
        break;
    case IL_MSG_NEXT_FRAME: NextFrame(); break;
    case IL_MSG_PREV_FRAME: PrevFrame(); break;
    case IL_MSG_SHOW_CURRENT: ShowCurrent(msg.streamId); break;
    case IL_MSG_RECORD_START: RecordStart(); break;
    case IL_MSG_RECORD_END: RecordEnd(); break;
    default: Refuse(QM_ERR_NOT_SUPPORTED); break;
    }
}

// ---- open ---------------------------------------------------------------------

void IL_Sequencer::Open()
{
    const uint32_t rc = SL_Open(url_->pSource, url_);
    if (rc != QM_ERR_OK) {
        SetState(url_, QM_URL_STATE_NEW);
        Finish(rc);
        return;
    }
    Await(SL_MSG_OPENED, IL_AWAIT_SOURCE, [this] { OpenStreams(); });
}

void IL_Sequencer::OpenStreams()
{
    // Await runs its continuation after a failed answer too, so the source's result has to be
    // tested before its streams are used.
    if (url_->stageResult != QM_ERR_OK) {
        SetState(url_, QM_URL_STATE_NEW);
        Finish(url_->stageResult);
        return;
    }
    bool haveType[3] = {false, false, false};
    uint32_t opened = 0;
    std::unique_lock<std::mutex> infoLock(e_->urlLock);  // the client may copy the records meanwhile
    for (uint32_t i = 0; i < url_->info.streamCount && i < QM_MAX_STREAMS; ++i) {
        QVRMME_STREAM_INFO* stream = url_->info.pStream[i];
        const uint32_t type = stream->type;
        // The type test comes first so that haveType is indexed with video or audio alone. One
        // stream of each type is taken: with two decodable audio tracks the second is marked not
        // decodable. If creating the first one's layers fails, haveType stays false and the next
        // track gets its turn.
        if ((type != QM_STREAM_VIDEO && type != QM_STREAM_AUDIO) || !IL_Load(stream->decodable) ||
            haveType[type]) {
            IL_Store(stream->decodable, uint8_t{0});
            continue;
        }
        IL_STREAM_SLOT& s = url_->slot[i];
        const uint16_t id = stream->streamId;
        if (CL_Create(&s.decoder, e_, e_->queue, stream->codec, url_->info.handle, id) != QM_ERR_OK) {
            s.decoder = nullptr;
            IL_Store(stream->decodable, uint8_t{0});
            continue;
        }
        if (RL_Create(&s.renderer, e_, e_->queue, type, url_->info.handle, id, url_) != QM_ERR_OK) {
            // A slot ends up with both a decoder and a renderer or with neither, so the decoder
            // goes again when its renderer can't be made.
            CL_Delete(s.decoder);
            s.decoder = nullptr;
            s.renderer = nullptr;
            IL_Store(stream->decodable, uint8_t{0});
            continue;
        }
        s.decoderAlive = s.rendererAlive = true;
        s.playable = true;
        haveType[type] = true;
        (type == QM_STREAM_VIDEO ? url_->pVideoDecoder : url_->pAudioDecoder) = s.decoder;
        (type == QM_STREAM_VIDEO ? url_->pVideoRenderer : url_->pAudioRenderer) = s.renderer;
        opened |= 1u << i;
    }
    // Released by hand because Finish below calls the client's callback, which would otherwise run
    // with the URL lock held.
    infoLock.unlock();
    if (opened == 0) {
        SetState(url_, QM_URL_STATE_NEW);
        Finish(QM_ERR_NOT_SUPPORTED);
        return;
    }
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i)
        if (opened & (1u << i)) CL_Open(url_->slot[i].decoder, url_);
    Await(CL_MSG_OPENED, opened, [this] { FinishOpen(); });
}

void IL_Sequencer::FinishOpen()
{
    // A URL opens without a recorder too: the pointer is then null and RecordStart answers with an
    // invalid state.
    if (ML_Create(&url_->pRecorder, e_, url_, e_->queue) != QM_ERR_OK) url_->pRecorder = nullptr;
    {
        std::lock_guard<std::mutex> lock(e_->urlLock);
        // Written a second time because OnAnswer clears playable for a decoder that answered its
        // open with an error; the client's records now show what can really be played.
        for (uint32_t i = 0; i < url_->info.streamCount && i < QM_MAX_STREAMS; ++i)
            IL_Store(url_->info.pStream[i]->decodable, static_cast<uint8_t>(url_->slot[i].playable ? 1 : 0));
    }
    // One playable stream is enough. If the audio decoder failed and the video decoder opened, the
    // URL counts as opened and the command succeeds, whatever stageResult holds.
    if (PlayableMask(url_) != 0) {
        SetState(url_, QM_URL_STATE_OPENED);
        Finish(QM_ERR_OK);
        return;
    }
    SetState(url_, QM_URL_STATE_NEW);
    Finish(url_->stageResult != QM_ERR_OK ? url_->stageResult : QM_ERR_NOT_SUPPORTED);
}

// ---- configure, play, pause, stop -----------------------------------------------------

void IL_Sequencer::Configure(uint16_t streamId)
{
    const int slot = IL_SlotOf(url_, streamId);
    if (slot < 0 || !url_->slot[slot].playable) {
        Finish(QM_ERR_NOT_SUPPORTED, 0, streamId);
        return;
    }
    IL_STREAM_SLOT& s = url_->slot[slot];
    // OpenStreams creates the renderer but doesn't open it; that happens here, one stream at a
    // time.
    const uint32_t rc = RL_Open(s.renderer, url_);
    if (rc != QM_ERR_OK) Fail(rc);
    Await(RL_MSG_OPENED, rc == QM_ERR_OK ? 1u << slot : 0, [this, streamId, slot] {
        // A stream whose renderer did not open leaves the playable set, so play, pause and seek
        // pass over it from now on.
        if (url_->stageResult != QM_ERR_OK) url_->slot[slot].playable = false;
        Finish(url_->stageResult, 0, streamId);
    });
}

// Starts from the data's origin towards its end: source, then decoders, then renderers. A source
// failure ends a fresh play before anything else is started, while a resume goes on and reports
// the failure at the end.
void IL_Sequencer::Play(bool resume)
{
    ToSource(SL_MSG_PLAYING, SL_Play(url_->pSource), [this, resume] {
        if (!resume && url_->stageResult != QM_ERR_OK) {
            Finish(url_->stageResult);
            return;
        }
        // StreamEnded sets these flags and looks at all of them to decide that playback is over;
        // flags left from the last run would make it pause the URL too early.
        for (auto& s : url_->slot) s.ended = false;
        ToDecoders(CL_MSG_RUNNING, PlayableMask(url_), CL_Run, [this] {
            SetState(url_, QM_URL_STATE_BUFFERING);
            ToRenderers(RL_MSG_RUNNING, PlayableMask(url_), RL_Run, [this] { Finish(url_->stageResult); });
        });
    });
}

// Halts in the opposite order to Play, so consumers are quiet before the stages that feed them.
// The state becomes PAUSED even if a layer reported an error; the acknowledgement then carries the
// first one.
void IL_Sequencer::Pause()
{
    ToRenderers(RL_MSG_PAUSED, PlayableMask(url_), RL_Pause, [this] {
        ToDecoders(CL_MSG_PAUSED, PlayableMask(url_), CL_Pause, [this] {
            ToSource(SL_MSG_PAUSED, SL_Pause(url_->pSource), [this] {
                SetState(url_, QM_URL_STATE_PAUSED);
                Finish(url_->stageResult);
            });
        });
    });
}

void IL_Sequencer::Stop()
{
    ToRenderers(RL_MSG_STOPPED, PlayableMask(url_), RL_Stop, [this] {
        ToDecoders(CL_MSG_STOPPED, PlayableMask(url_), CL_Stop, [this] {
            ToSource(SL_MSG_STOPPED, SL_Stop(url_->pSource), [this] {
                // The clock is reset last, when the renderer, decoder and source stages are over.
                UT_CLOCK_Reset(url_->pClock);
                SetState(url_, QM_URL_STATE_STOPPED);
                Finish(url_->stageResult);
            });
        });
    });
}

// ---- seek and frame steps ------------------------------------------------------------


void IL_Sequencer::Seek()
{
    // Cleared before anything is restarted, so that neither a position nor a seen flag from an
    // earlier seek can be taken for this one's.
    url_->seekPosition = 0;
    url_->seekResult = QM_ERR_OK;
    url_->seekPositionSeen = false;
    // A URL that isn't running has nothing to pause, so the source is asked straight away.
    // PrevFrame always comes this way, since its precondition admits only OPENED and PAUSED.
    if (!WasRunning(url_->startState)) {
        SeekAtSource();
        return;
    }
    ToRenderers(RL_MSG_PAUSED, PlayableMask(url_), RL_Pause, [this] {
        ToDecoders(CL_MSG_PAUSED, PlayableMask(url_), CL_Pause, [this] {
            ToSource(SL_MSG_PAUSED, SL_Pause(url_->pSource), [this] { SeekAtSource(); });
        });
    });
}

void IL_Sequencer::SeekAtSource()
{
    url_->stageResult = QM_ERR_OK;  // a refused seek is reported with the source's own code
    ToSource(SL_MSG_SEEK_DONE, SL_Seek(url_->pSource, url_->seekTarget), [this] { SeekDone(); });
}

void IL_Sequencer::SeekDone()
{
    const uint32_t result = url_->stageResult;
    url_->seekResult = result;
    // After a failed seek the decoders and renderers are not reset. A URL that was running is
    // started again and the command still reports the seek's error, with position 0; one that
    // wasn't running is left as it is.
    if (result != QM_ERR_OK) {
        if (WasRunning(url_->startState))
            ResumeAfterSeek([this, result] { Finish(result, 0); });
        else
            Finish(result, 0);
        return;
    }
    ToDecoders(CL_MSG_RESET_DONE, PlayableMask(url_), CL_Reset, [this] {
        ToRenderers(RL_MSG_RESET_DONE, PlayableMask(url_), RL_Reset, [this] {
            if (WasRunning(url_->startState)) {
                ResumeAfterSeek([this] {
                    // The decoder may report the seek position while the renderers are still
                    // starting, before this stage exists. OnAnswer notes that in seekPositionSeen,
                    // and the mask is then 0 so that the sequence doesn't wait for a message
                    // already consumed. Without playable video the mask is 0 as well.
                    const uint32_t video = TypeMask(url_, PlayableMask(url_), QM_STREAM_VIDEO);
                    Await(CL_MSG_SEEK_POSITION, url_->seekPositionSeen ? 0 : video,
                          [this] { Finish(url_->stageResult, url_->seekPosition); });
                });
            } else {
                ShowFirstFrameAndPause();
            }
        });
    });
}

// Shared by the successful and the failed seek, which differ only in the last step passed in. That
// step runs once the renderers have answered, or at once if none could be started.
void IL_Sequencer::ResumeAfterSeek(Next last)
{
    ToSource(SL_MSG_PLAYING, SL_Play(url_->pSource), [this, last] {
        ToDecoders(CL_MSG_RUNNING, PlayableMask(url_), CL_Run, [this, last] {
            SetState(url_, QM_URL_STATE_BUFFERING);
            ToRenderers(RL_MSG_RUNNING, PlayableMask(url_), RL_Run, last);
        });
    });
}

// Runs the pipeline just long enough for a picture at the new position, then pauses it again. Only
// video renderers are called, and the state isn't touched, so a URL that was OPENED, PAUSED or
// STOPPED before the seek still is afterwards.
void IL_Sequencer::ShowFirstFrameAndPause()
{
    ToSource(SL_MSG_PLAYING, SL_Play(url_->pSource), [this] {
        ToDecoders(CL_MSG_RUNNING, PlayableMask(url_), CL_Run, [this] {
            const uint32_t video = TypeMask(url_, PlayableMask(url_), QM_STREAM_VIDEO);
            ToRenderers(RL_MSG_FIRST_SHOWN, video, RL_DisplayFirstVideoFrame, [this] {
                ToDecoders(CL_MSG_PAUSED, PlayableMask(url_), CL_Pause, [this] {
                    ToSource(SL_MSG_PAUSED, SL_Pause(url_->pSource),
                             [this] { Finish(url_->stageResult, url_->seekPosition); });
                });
            });
        });
    });
}

// Starts source and decoders, has the video renderer show one picture, moves audio up to the same
// time and pauses again. The state stays as it was, and the acknowledgement carries the time of
// the picture shown.
void IL_Sequencer::NextFrame()
{
    url_->seekResult = QM_ERR_OK;
    ToSource(SL_MSG_PLAYING, SL_Play(url_->pSource), [this] {
        ToDecoders(CL_MSG_RUNNING, PlayableMask(url_), CL_Run, [this] {
            const uint32_t video = TypeMask(url_, PlayableMask(url_), QM_STREAM_VIDEO);
            ToRenderers(RL_MSG_NEXT_SHOWN, video, RL_DisplayNextVideoFrame, [this] {
                auto pauseAll = [this] {
                    ToDecoders(CL_MSG_PAUSED, PlayableMask(url_), CL_Pause, [this] {
                        ToSource(SL_MSG_PAUSED, SL_Pause(url_->pSource),
                                 [this] { Finish(url_->stageResult, url_->stepTime); });
                    });
                };
                // Audio is skipped up to stepTime, which OnAnswer took from the video renderer's
                // answer, so this must follow that stage. It has a loop of its own because
                // ToRenderers can't pass the extra time argument. A renderer that refuses is just
                // not waited for.
                uint32_t audio = TypeMask(url_, PlayableMask(url_), QM_STREAM_AUDIO);
                uint32_t sent = 0;
                for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) {
                    IL_STREAM_SLOT& s = url_->slot[i];
                    if ((audio & (1u << i)) && s.rendererAlive &&
                        RL_SkipNextAudioFrame(s.renderer, url_->stepTime) == QM_ERR_OK)
                        sent |= 1u << i;
                }
                Await(RL_MSG_AUDIO_SKIPPED, sent, pauseAll);
            });
        });
    });
}

// A step back is a seek to just before the picture on show. pendingCmd is unchanged, so the client
// still gets the acknowledgement of the previous-frame command.
void IL_Sequencer::PrevFrame()
{
    uint64_t shown = 0;
    for (uint32_t i = 0; i < url_->info.streamCount; ++i)
        if (url_->info.pStream[i]->type == QM_STREAM_VIDEO && url_->slot[i].playable) {
            shown = IL_Load(url_->info.pStream[i]->timestamp);
            break;
        }
    // At time 0 there is nothing earlier, and subtracting 1 from the unsigned value would wrap
    // round to a huge target.
    if (shown == 0) {
        Finish(QM_ERR_NO_MORE, 0);
        return;
    }
    // A picture at 4000 gives the target 3999, so the picture now on show lies after it.
    url_->seekTarget = shown - 1;
    Seek();
}

void IL_Sequencer::ShowCurrent(uint16_t streamId)
{
    IL_STREAM_SLOT& s = url_->slot[IL_SlotOf(url_, streamId)];  // the precondition found the slot
    const uint32_t rc = s.rendererAlive ? RL_DisplayCurrentVideoFrame(s.renderer) : QM_ERR_INVALID_STATE;
    Fail(rc);
    // Only an accepted request is waited for. After a refusal the mask is 0 and the command
    // finishes at once with the code noted above.
    Await(RL_MSG_CURRENT_SHOWN, rc == QM_ERR_OK ? SlotBit(url_, streamId) : 0,
          [this, streamId] { Finish(url_->stageResult, 0, streamId); });
}

// ---- recording --------------------------------------------------------------------------

// The record layer answers at once: its writers open and finish their files
// while the engine thread waits, so no answer needs to come back through
// the engine's own queue.
void IL_Sequencer::RecordStart()
{
    // The interface accepts a start only while no path is set, so no
    // recording runs here; a failed start frees the path for the next one.
    const uint32_t rc = url_->pRecorder ? ML_Open(url_->pRecorder) : uint32_t{QM_ERR_INVALID_STATE};
    if (rc != QM_ERR_OK) FreeRecordPath();
    Finish(rc);
}

void IL_Sequencer::RecordEnd()
{
    const uint32_t rc = ML_Close(url_->pRecorder);
    // The path goes even when the close failed, since a path still set would keep the client from
    // starting another recording.
    FreeRecordPath();
    Finish(rc);
}

// A recording the engine ended itself (a write error, a limit, the URL's
// close) is acknowledged like the client's end, with the close's result.
void IL_Sequencer::RecordingEnded(uint32_t result)
{
    // Acknowledges directly, not through Finish: this can happen in the middle of another
    // command's sequence, whose pending command and stage must survive it.
    FreeRecordPath();
    IL_Acknowledge(e_, QM_CMD_ACK_RECORDEND, result, url_->info.handle, 0, 0);
}

// Ends the recording that failed; a 604 of a recording ended meanwhile
// is stale.
void IL_Sequencer::WriteFailed(const UT_MSG& msg)
{
    // The message's p1 is the number of the recording that failed, 0 meaning none. If recording 3
    // fails but the client has since ended it and started 4, the numbers differ and recording 4
    // goes on.
    if (!url_->pRecorder || msg.p1 == 0 || ML_RecordingNumber(url_->pRecorder) != msg.p1) return;
    RecordingEnded(ML_Close(url_->pRecorder));
}

void IL_Sequencer::FreeRecordPath()
{
    // Client threads may be reading the URL's records, so freeing the path and clearing its fields
    // happen as one step under the lock.
    std::lock_guard<std::mutex> lock(e_->urlLock);
    std::free(url_->info.pRecordPath);
    url_->info.pRecordPath = nullptr;
    url_->info.recordPathLen = 0;
}

// ---- close -----------------------------------------------------------------------------

void IL_Sequencer::Close()
{
    // StartNextCommand refuses commands for a URL marked this way. The teardown then runs from the
    // consumers back: renderers, decoders, recorder, source, and last the URL itself.
    url_->closing = true;
    uint32_t renderers = 0;
    // Picks renderers by existence, not by playable, so one whose stream failed is covered too.
    // ToRenderers passes over those whose thread has ended, and the continuation deletes them all
    // the same.
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i)
        if (url_->slot[i].renderer) renderers |= 1u << i;
    ToRenderers(RL_MSG_CLOSED, renderers, RL_Close, [this] {
        for (auto& s : url_->slot) {
            if (!s.renderer) continue;
            RL_Delete(s.renderer);
            s.renderer = nullptr;
            s.rendererAlive = false;
        }
        url_->pVideoRenderer = url_->pAudioRenderer = nullptr;
        CloseDecoders();
    });
}

void IL_Sequencer::CloseDecoders()
{
    uint32_t decoders = 0;
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i)
        if (url_->slot[i].decoder) decoders |= 1u << i;
    // Starts once the renderers are gone. The continuation deletes decoders with ended threads as
    // well, though the stage didn't wait for them.
    ToDecoders(CL_MSG_CLOSED, decoders, CL_Close, [this] {
        for (auto& s : url_->slot) {
            if (!s.decoder) continue;
            CL_Delete(s.decoder);
            s.decoder = nullptr;
            s.decoderAlive = false;
            s.playable = false;
        }
        url_->pVideoDecoder = url_->pAudioDecoder = nullptr;
        // Every sample has reached the record layer: a running recording is
        // finished before the layer goes.
        if (ML_RecordingNumber(url_->pRecorder) != 0) RecordingEnded(ML_Close(url_->pRecorder));
        ML_Delete(url_->pRecorder);
        url_->pRecorder = nullptr;
        CloseSource();
    });
}

void IL_Sequencer::CloseSource()
{
    // Without a typed source nothing answers the close; the engine thread
    // never posts into its own queue, which the client may have filled.
    if (!SL_HasTypedSource(url_->pSource)) {
        FreeURL();
        return;
    }
    ToSource(SL_MSG_CLOSED, SL_Close(url_->pSource), [this] { FreeURL(); });
}

// The last step of a close. Result and handle are copied because the URL is deleted before the
// acknowledgement, which is also why Finish, which reads the URL, can't be used here.
void IL_Sequencer::FreeURL()
{
    const uint32_t result = url_->stageResult;
    const uint16_t handle = url_->info.handle;
    {
        // From here on no client call reaches the URL, its source or its clock.
        std::lock_guard<std::mutex> lock(e_->urlLock);
        e_->url = nullptr;
    }
    SL_Delete(url_->pSource);
    UT_CLOCK_Delete(url_->pClock);
    QM_FreeURLInfo(&url_->info);
    delete url_;
    // Signalled only after the URL, its source and its clock are gone, so a thread woken by it
    // doesn't overlap with the teardown.
    e_->urlGone.notify_all();
    e_->sequenceRunning = false;
    IL_Acknowledge(e_, QM_CMD_ACK_URLCLOSE, result, handle, 0, 0);
}

// ---- answers ----------------------------------------------------------------------------

void IL_Sequencer::StreamEnded(const UT_MSG& msg)
{
    const int slot = IL_SlotOf(url_, msg.streamId);
    if (slot < 0) return;
    url_->slot[slot].ended = true;
    bool allEnded = true;
    // Streams that aren't playable are ignored, or one failed track would keep the URL from ever
    // counting as ended. With video ended and audio still playing, only the video stream's end is
    // reported and the state stays.
    for (const auto& s : url_->slot)
        if (s.playable && !s.ended) allEnded = false;
    if (allEnded) SetState(url_, QM_URL_STATE_PAUSED);
    IL_Acknowledge(e_, QM_CMD_ACK_URLPLAYEND, msg.p0, url_->info.handle, msg.streamId, UT_MSG_GetTime(&msg));
}

// A decoder or renderer that failed while its stream played will give no
// end of its own: the stream's end is reported with the failure, so that
// the client hears that nothing more comes from it.
void IL_Sequencer::EndFailedStream(const UT_MSG& msg, uint32_t result)
{
    const int slot = IL_SlotOf(url_, msg.streamId);
    // A stream is reported as ended once, and only while the URL runs. LayerFailed has already
    // taken it out of the playable set, so StreamEnded can pause the URL if it was the last one
    // still going.
    if (slot < 0 || url_->slot[slot].ended || !WasRunning(State(url_))) return;
    UT_MSG end = msg;
    end.p0 = result;
    const QVRMME_STREAM_INFO* stream = url_->info.pStream[slot];
    // The time reported for the end is the stream's last recorded timestamp, or 0 without a
    // record.
    UT_MSG_SetTime(&end, stream ? IL_Load(stream->timestamp) : 0);
    StreamEnded(end);
}

// A decoder or renderer thread that failed has ended: it leaves the
// playable set and any stage waiting for it goes on without it.
void IL_Sequencer::LayerFailed(const UT_MSG& msg)
{
    const uint32_t bit = SlotBit(url_, msg.streamId);
    if (!bit) return;
    IL_STREAM_SLOT& s = url_->slot[IL_SlotOf(url_, msg.streamId)];
    const bool decoder = msg.p1 == IL_FAILED_DECODER;
    (decoder ? s.decoderAlive : s.rendererAlive) = false;
    s.playable = false;
    const uint32_t awaited = url_->stage.answerId;
    const bool waitsForIt = decoder ? IsDecoderAnswer(awaited) : IsRendererAnswer(awaited);
    // A failure message without a code still has to count as a failure, since Fail ignores a
    // result of success.
    const uint32_t result = msg.p0 ? msg.p0 : uint32_t{QM_ERR_SYSTEM};
    // Example: the decoder in slot 1 fails while a pause waits for decoders with mask 2. The
    // failure is rewritten as the awaited answer with an error result and handed to OnAnswer,
    // which clears the bit and continues the pause. Without this the sequence would wait for ever
    // for a thread that has ended.
    if (waitsForIt && (url_->stage.awaitMask & bit)) {
        Fail(result);
        UT_MSG stand = msg;
        stand.id = awaited;
        stand.p0 = result;
        OnAnswer(stand);
        return;
    }
    EndFailedStream(msg, result);
}

void IL_Sequencer::OnAnswer(const UT_MSG& msg)
{
    // The cases that return are notices that may come at any time and belong to no stage. The seek
    // position is both: it is noted here, then goes on below because a stage may be waiting for
    // it.
    switch (msg.id) {
    case RL_MSG_END: StreamEnded(msg); return;
    case SL_MSG_ERROR:
        IL_Acknowledge(e_, QM_CMD_ACK_EXCEPTION, msg.p0, url_->info.handle, 0, msg.p1);
        return;
    case SL_MSG_SETUP: IL_Acknowledge(e_, QM_CMD_ACK_NOTIFYSETUP, msg.p0, url_->info.handle, 0, 0); return;
    case CL_MSG_ERROR: LayerFailed(msg); return;
    case ML_MSG_WRITE_ERROR: WriteFailed(msg); return;
    case CL_MSG_SEEK_POSITION: url_->seekPositionSeen = true; break;
    default: break;
    }
    IL_STAGE& stage = url_->stage;
    // The source answers for the URL as a whole, so it has a mask bit of its own instead of a
    // stream's slot.
    const uint32_t bit = IsSourceAnswer(msg.id) ? IL_AWAIT_SOURCE : SlotBit(url_, msg.streamId);
    if (msg.id != stage.answerId || !(stage.awaitMask & bit)) return;  // stale or unexpected
    Fail(msg.p0);
    // The slot lookup can't fail here, because an unknown stream would have had bit 0 and been
    // dropped by the test above.
    if (msg.id == CL_MSG_OPENED && msg.p0 != QM_ERR_OK) url_->slot[IL_SlotOf(url_, msg.streamId)].playable = false;
    if (msg.id == RL_MSG_NEXT_SHOWN) url_->stepTime = UT_MSG_GetTime(&msg);
    stage.awaitMask &= ~bit;
    if (stage.awaitMask != 0) return;
    // Moved into a local because the continuation usually records a new stage in the same place,
    // which would destroy the function while it runs. It may also free the URL, so nothing after
    // the call may touch url_ or stage.
    Next next = std::move(stage.next);
    stage = {};
    next();
}

namespace {

// The pointer stays usable after the lock is released because FreeURL, which clears it, runs on
// this same thread.
IL_URL_CTX* CurrentURL(QVRMME_CTX* engine)
{
    std::lock_guard<std::mutex> lock(engine->urlLock);
    return engine->url;
}

void StartNextCommand(QVRMME_CTX* engine)
{
    // A loop, because a command can finish inside Start, by refusal or with nothing to wait for,
    // and then the next one has to be taken at once. A command whose URL is gone or has another
    // handle is still acknowledged, with an invalid argument.
    while (!engine->sequenceRunning && !engine->waitingCommands.empty()) {
        const UT_MSG msg = engine->waitingCommands.front();
        engine->waitingCommands.pop_front();
        IL_URL_CTX* url = CurrentURL(engine);
        if (!url || url->info.handle != msg.handle || url->closing) {
            IL_Acknowledge(engine, AckOf(msg.id), QM_ERR_INVALID_ARG, msg.handle, msg.streamId, 0);
            continue;
        }
        engine->sequencer->Bind(url);
        engine->sequencer->Start(msg);
    }
}

void HandleMessage(QVRMME_CTX* engine, const UT_MSG& msg)
{
    if (IsCommand(msg.id)) {
        // Queued even when the engine is idle, so that commands keep their order of arrival;
        // StartNextCommand does nothing while a sequence is running.
        engine->waitingCommands.push_back(msg);
        StartNextCommand(engine);
        return;
    }
    IL_URL_CTX* url = CurrentURL(engine);
    // The handle check drops late answers meant for a URL that has been closed and replaced.
    if (!url || url->info.handle != msg.handle) return;
    engine->sequencer->Bind(url);
    engine->sequencer->OnAnswer(msg);
    // The answer may have completed the running sequence and even deleted the URL, so the next
    // command looks the URL up again.
    StartNextCommand(engine);
}

}  // namespace

// The URL needs both its clock and its source. If either can't be made, what was allocated is
// released, outURL is left unwritten and any cause is reported as lack of memory.
uint32_t IL_CreateURL(QVRMME_CTX* engine, IL_URL_CTX** outURL)
{
    auto* url = new (std::nothrow) IL_URL_CTX;
    if (!url) return QM_ERR_NO_MEMORY;
    uint32_t rc = UT_CLOCK_Create(&url->pClock, 0);
    if (rc == QM_ERR_OK) rc = SL_Create(&url->pSource, engine, engine->queue);
    if (rc != QM_ERR_OK) {
        UT_CLOCK_Delete(url->pClock);
        delete url;
        return QM_ERR_NO_MEMORY;
    }
    *outURL = url;
    return QM_ERR_OK;
}

// A caller should join the list before it reads the state; a change that falls between a read and
// a later joining would wake nobody.
void IL_WakeOnStateChange(IL_URL_CTX* url)
{
    std::lock_guard<std::mutex> lock(url->stateWakeLock);
    PL_WakeListAddSelf(&url->stateWaiters);
}

void IL_StateChanged(IL_URL_CTX* url)
{
    std::lock_guard<std::mutex> lock(url->stateWakeLock);
    PL_WakeListWake(&url->stateWaiters);
}

uint32_t IL_Post(UT_MSGQ* queue, uint16_t handle, uint16_t streamId, uint32_t id, uint32_t p0, uint32_t p1,
                 uint64_t time)
{
    if (!queue) return QM_ERR_INVALID_ARG;
    UT_MSG msg{handle, streamId, id, p0, p1, 0, 0};
    UT_MSG_SetTime(&msg, time);
    return UT_MSGQ_Post(queue, &msg);
}

// Calls the client's callback directly on the calling thread. From the sequencer that is the
// engine thread, so no further message is handled until the callback returns.
void IL_Acknowledge(QVRMME_CTX* engine, uint32_t ack, uint32_t result, uint16_t handle, uint16_t streamId,
                    uint64_t value)
{
    if (engine && engine->log)
        UT_LOG_Printf(engine->log, "ack %u result %u url %u stream %u value %llu", ack, result, handle, streamId,
                      static_cast<unsigned long long>(value));
    if (engine && engine->callback)
        engine->callback(engine, engine->user, QM_ACK_CODE(ack, result), QM_ACK_PARAM(handle, streamId), value);
}

bool IL_HasPlayableVideo(const IL_URL_CTX* url)
{
    for (uint32_t i = 0; i < QM_MAX_STREAMS; ++i) {
        const QVRMME_STREAM_INFO* stream = url->info.pStream[i];
        if (stream && url->slot[i].playable && stream->type == QM_STREAM_VIDEO) return true;
    }
    return false;
}

// Gives the place of the stream's record, which also indexes the slot array, or -1 for a null URL,
// stream id 0 or an id without a record. Callers must test for -1 before using it as an index.
int IL_SlotOf(const IL_URL_CTX* url, uint16_t streamId)
{
    if (!url || streamId == 0) return -1;
    for (uint32_t i = 0; i < url->info.streamCount && i < QM_MAX_STREAMS; ++i)
        if (url->info.pStream[i] && url->info.pStream[i]->streamId == streamId) return static_cast<int>(i);
    return -1;
}

QVRMME_STREAM_INFO* IL_FindStream(IL_URL_CTX* url, uint16_t streamId)
{
    const int slot = IL_SlotOf(url, streamId);
    return slot >= 0 ? url->info.pStream[slot] : nullptr;
}

// True as long as the stream is known and playable. It turns false once its decoder or renderer
// has failed, or when the decoders are closed.
bool IL_IsStreamDrained(const IL_URL_CTX* url, uint16_t streamId)
{
    const int slot = IL_SlotOf(url, streamId);
    return slot >= 0 && url->slot[slot].playable;
}

uint32_t IL_ThreadFunc(void* context)
{
    auto* engine = static_cast<QVRMME_CTX*>(context);
    IL_Sequencer sequencer(engine);
    // The sequencer lives on this thread's stack, so the engine's pointer to it is valid only
    // while the loop runs. It is set before the client hears that the engine exists.
    engine->sequencer = &sequencer;
    IL_Acknowledge(engine, QM_CMD_ACK_CREATE, QM_ERR_OK, 0, 0, 0);
    for (;;) {
        UT_MSG msg{};
        const uint32_t rc = UT_MSGQ_Read(engine->queue, &msg, 1);
        // A failed read ends the thread, after the client has been told through an exception
        // acknowledgement.
        if (rc != QM_ERR_OK) {
            IL_Acknowledge(engine, QM_CMD_ACK_EXCEPTION, rc, 0, 0, 0);
            break;
        }
        if (msg.id == IL_MSG_QUIT) break;
        HandleMessage(engine, msg);
    }
    // Cleared before the semaphore is signalled, since the sequencer goes when this function
    // returns and a thread waiting for the end may go on straight away.
    engine->sequencer = nullptr;
    PL_SemSignal(engine->endSem);
    return 0;
}
