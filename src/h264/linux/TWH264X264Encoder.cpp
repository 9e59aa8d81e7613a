#include "h264/linux/TWH264X264Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <x264.h>
}

#include "h264/TWH264Utilities.h"
#include "h264/TWPixelBuffer.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

const char *const kTWH264X264Preset = "superfast";
const char *const kTWH264X264Tune = "zerolatency";

namespace {

struct X264BackEnd {
    x264_t *x264 = nullptr;
    x264_param_t param{};
    int width = 0;
    int height = 0;
    int csp = 0;
    bool synchronous = false;
};

int CspForType(TWPixelBufferType type) {
    switch (type) {
    case TWPixelBufferTypeYUV420: return X264_CSP_I420;
    case TWPixelBufferTypeYV12: return X264_CSP_YV12;
    case TWPixelBufferTypeNV12: return X264_CSP_NV12;
    default: return 0;
    }
}

void LogFromX264(void *, int level, const char *format, va_list args) {
    char message[1024];
    vsnprintf(message, sizeof message, format, args);
    size_t n = strlen(message);
    while (n > 0 && message[n - 1] == '\n') {
        message[--n] = '\0';
    }
    const TWLogLevel twLevel = level <= X264_LOG_ERROR     ? kTWLogLevelError
                               : level == X264_LOG_WARNING ? kTWLogLevelWarning
                                                           : kTWLogLevelDebug;
    TWLog(twLevel, kTag, __LINE__, __FILE__, "x264: %s", message);
}

void ApplyBitrate(x264_param_t *param, int32_t qualityLevel) {
    const int kbps = TWH264EncoderBitrateForQuality(qualityLevel) / 1000;
    param->rc.i_rc_method = X264_RC_ABR;
    param->rc.i_bitrate = kbps;
    // One second of buffering at the average rate keeps frame sizes even
    // enough for a real-time link.
    param->rc.i_vbv_max_bitrate = kbps;
    param->rc.i_vbv_buffer_size = kbps;
}

// Takes SPS and PPS from the length-prefixed headers and forms the avcC.
bool MakeAvcC(x264_t *x264, TWH264EncoderRef encoder) {
    x264_nal_t *nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264, &nals, &count) < 0) {
        return false;
    }
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    for (int i = 0; i < count; i++) {
        if (nals[i].i_payload <= 4) {
            continue;
        }
        if (nals[i].i_type == NAL_SPS) {
            sps = nals[i].p_payload + 4;
            spsLength = (size_t)nals[i].i_payload - 4;
        } else if (nals[i].i_type == NAL_PPS) {
            pps = nals[i].p_payload + 4;
            ppsLength = (size_t)nals[i].i_payload - 4;
        }
    }
    uint8_t *avcC = nullptr;
    size_t avcCLength = 0;
    if (!TWH264AvcCCreate(sps, spsLength, pps, ppsLength, &avcC, &avcCLength)) {
        return false;
    }
    free(encoder->extraData);
    encoder->extraData = avcC;
    encoder->extraDataLength = avcCLength;
    return true;
}

}  // namespace

int32_t TWH264X264EncoderOpen(TWH264EncoderRef encoder) {
    const int width = (int)encoder->sessionWidth;
    const int height = (int)encoder->sessionHeight;
    const int csp = CspForType(encoder->inputPixelType);
    if (csp == 0) {
        TW_LOGE(kTag, "Failed to create H.264 encoder: input type %s is not 4:2:0",
                TWPixelBufferTypeToString(encoder->inputPixelType));
        return kTWH264EncoderFailedToInitialise;
    }
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) {
        TW_LOGE(kTag, "Failed to create H.264 encoder: 4:2:0 needs an even size, not %ix%i", width, height);
        return kTWH264EncoderFailedToInitialise;
    }
    auto *backEnd = new (std::nothrow) X264BackEnd();
    if (backEnd == nullptr) {
        return kTWH264EncoderFailedToInitialise;
    }
    x264_param_t *p = &backEnd->param;
    if (x264_param_default_preset(p, kTWH264X264Preset, kTWH264X264Tune) < 0) {
        TW_LOGE(kTag, "Failed to create H.264 encoder: preset %s/%s refused", kTWH264X264Preset, kTWH264X264Tune);
        delete backEnd;
        return kTWH264EncoderFailedToInitialise;
    }
    const int fps = encoder->fps > 0 ? encoder->fps : 30;
    p->i_width = width;
    p->i_height = height;
    p->i_csp = X264_CSP_I420;
    p->i_fps_num = (uint32_t)fps;
    p->i_fps_den = 1;
    p->i_timebase_num = 1;
    p->i_timebase_den = 1000;
    p->b_vfr_input = 0;
    p->i_bframe = 0;
    p->i_keyint_max = fps * 3;  // at most every 3 seconds
    p->i_scenecut_threshold = 0;
    p->b_annexb = 0;            // 4-byte big-endian lengths
    p->b_repeat_headers = 0;    // parameter sets travel in the avcC
    p->vui.b_fullrange = 1;
    p->vui.i_colorprim = 1;     // BT.709
    p->vui.i_transfer = 1;
    p->vui.i_colmatrix = 1;
    p->i_log_level = X264_LOG_WARNING;
    p->pf_log = LogFromX264;
    ApplyBitrate(p, encoder->qualityLevel);
    if (x264_param_apply_profile(p, "main") < 0) {
        delete backEnd;
        return kTWH264EncoderFailedToInitialise;
    }
    p->b_cabac = 0;  // CAVLC
    TW_LOGI(kTag, "x264 Encoder: %ix%i at %i fps, optimization %i, %i kbit/s", width, height, fps,
            encoder->optimization, p->rc.i_bitrate);

    backEnd->x264 = x264_encoder_open(p);
    if (backEnd->x264 == nullptr) {
        TW_LOGE(kTag, "Failed to create H.264 encoder: (%i) 0x%x", -1, 0u);
        delete backEnd;
        return kTWH264EncoderFailedToInitialise;
    }
    backEnd->width = width;
    backEnd->height = height;
    backEnd->csp = csp;
    if (!MakeAvcC(backEnd->x264, encoder)) {
        TW_LOGE(kTag, "Failed to find AvcC from the encoded data");
        x264_encoder_close(backEnd->x264);
        delete backEnd;
        return kTWH264EncoderFailedToInitialise;
    }
    encoder->backEnd = backEnd;
    return kTWH264EncoderOK;
}

int32_t TWH264X264EncoderEncode(TWH264EncoderRef encoder, TWPixelBufferRef buffer, void *frameContext) {
    auto *backEnd = static_cast<X264BackEnd *>(encoder->backEnd);
    if (backEnd == nullptr) {
        return kTWH264EncoderFrameRefused;
    }
    const int csp = CspForType(TWPixelBufferGetType(buffer));
    if (csp == 0 || (int)TWPixelBufferGetWidth(buffer) != backEnd->width ||
        (int)TWPixelBufferGetHeight(buffer) != backEnd->height || TWPixelBufferGetPlane(buffer, 0) == nullptr) {
        TW_LOGE(kTag, "Failed to submit pixel buffer to the encoder: (%i) 0x%x", (int)TWPixelBufferGetType(buffer),
                TWPixelBufferGetWidth(buffer));
        return kTWH264EncoderFrameRefused;
    }
    encoder->context = frameContext;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = csp;
    in.img.i_plane = (int)TWPixelBufferNumberOfPlanesForType(TWPixelBufferGetType(buffer));
    for (int i = 0; i < in.img.i_plane; i++) {
        in.img.plane[i] = TWPixelBufferGetPlane(buffer, (size_t)i);
        in.img.i_stride[i] = TWPixelBufferGetStride(buffer, (size_t)i);
        if (in.img.plane[i] == nullptr) {
            TW_LOGE(kTag, "Failed to submit pixel buffer to the encoder: plane %i missing", i);
            return kTWH264EncoderFrameRefused;
        }
    }
    in.i_pts = TWPixelBufferGetPTS(buffer);
    in.i_type = TWH264EncoderTakeForceKeyFrame(encoder) ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t *nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(backEnd->x264, &nals, &count, &in, &out);
    if (size < 0) {
        TW_LOGE(kTag, "Failed encoding frame in callback: (%i) 0x%x", size, (unsigned)size);
        return kTWH264EncoderFrameRefused;
    }
    // A frame held back inside the encoder produces no output yet.
    if (size > 0 && count > 0 && encoder->frameCallback != nullptr) {
        // The units of one access unit are contiguous, starting at the first.
        encoder->frameCallback(encoder, 0, encoder->extraData, encoder->extraDataLength, nals[0].p_payload,
                               (uint64_t)size, (uint64_t)out.i_pts, (uint64_t)out.i_dts, encoder->context);
    }
    return kTWH264EncoderOK;
}

int32_t TWH264X264EncoderClose(TWH264EncoderRef encoder) {
    auto *backEnd = static_cast<X264BackEnd *>(encoder->backEnd);
    if (backEnd != nullptr) {
        x264_encoder_close(backEnd->x264);
        delete backEnd;
        encoder->backEnd = nullptr;
    }
    return 0;
}

int32_t TWH264X264EncoderSetQuality(TWH264EncoderRef encoder, int32_t qualityLevel) {
    auto *backEnd = static_cast<X264BackEnd *>(encoder->backEnd);
    if (backEnd == nullptr) {
        return kTWH264EncoderNotAvailable;
    }
    ApplyBitrate(&backEnd->param, qualityLevel);
    if (x264_encoder_reconfig(backEnd->x264, &backEnd->param) < 0) {
        TW_LOGE(kTag, "x264 Encoder: cannot change the bit rate to %i kbit/s", backEnd->param.rc.i_bitrate);
        return kTWH264EncoderFailedToInitialise;
    }
    return 0;
}

int32_t TWH264X264EncoderForceSynchronous(TWH264EncoderRef encoder, bool synchronous) {
    // With zero frame delay every frame's callback has run when Encode returns;
    // the flag is kept for callers that ask.
    auto *backEnd = static_cast<X264BackEnd *>(encoder->backEnd);
    if (backEnd != nullptr) {
        backEnd->synchronous = synchronous;
    }
    return 0;
}

bool TWH264X264EncoderRegister(void) {
    TWH264EncoderRegistrationRef registration = TWH264EncoderRegistrationCreate(kTWH264EncoderTypeSoftware);
    if (registration == nullptr) {
        return false;
    }
    TWH264EncoderRegistrationSetOpenFunction(registration, TWH264X264EncoderOpen);
    TWH264EncoderRegistrationSetEncodeFunction(registration, TWH264X264EncoderEncode);
    TWH264EncoderRegistrationSetCloseFunction(registration, TWH264X264EncoderClose);
    TWH264EncoderRegistrationSetSetQualityFunction(registration, TWH264X264EncoderSetQuality);
    TWH264EncoderRegistrationSetForceSynchronousFunction(registration, TWH264X264EncoderForceSynchronous);
    TWH264EncoderRegistrationSetIsHardware(registration, false);
    TWH264EncoderRegistrationSetHasHardwareAndSoftware(registration, false);
    return true;
}
