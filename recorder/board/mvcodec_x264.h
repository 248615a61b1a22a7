#pragma once

#include "mvcodec.h"

struct AVCodecContext;

// The libx264 settings the encoder layer opens its codec with (frame rate,
// GOP, forced IDR, rate cap), for programs that compare against a bare
// libavcodec encode. false when an option is refused.
bool mvcodec_x264_settings(AVCodecContext* ctx, const encode_config& config);
