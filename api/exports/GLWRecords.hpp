/*
 * Copies processing outputs into the plain C records of the GLW exports, one assignment per field.
 * The settings copy pulls numbered outputs from any type with a matching GetSettings, while the
 * frame copy reads a finished frame buffer and takes the trace pointers separately. Neither
 * function checks its output pointer, so the caller must pass a valid record.
 */
#pragma once
// Filling the GLW C records from the processing's outputs, field by field.
#include <cstring>

#include "kvx_api.h"
#include "numa/GLwProcessing.hpp"

namespace KVX_API::exports {

// The settings record takes outputs 11 and 12, 8, 9 and 10, 6 and 7 of GetSettings.
template <class Processing> void CopyGLWSettings(const Processing& p, GLW_Settings* out)
{
    // GetSettings fills these by position, so their types and order must follow its parameter
    // list. Outputs 1 to 5 are fetched only to complete the call.
    std::int32_t o1 = 0, o2 = 0, o3 = 0, o8 = 0, o9 = 0, o10 = 0;
    double o4 = 0.0, o5 = 0.0, o7 = 0.0;
    float o6 = 0.0f;
    bool o11 = false, o12 = false;
    p.GetSettings(o1, o2, o3, o4, o5, o6, o7, o8, o9, o10, o11, o12);
    out->enableSpectrum = o11;
    out->enableSpectrogram = o12;
    out->bitmapWidth = o8;
    out->bitmapHeight = o9;
    out->spectraPerPass = o10;
    out->coverage = o6;
    out->actualRBW = o7;
}

// The spectrogram part is filled only when the buffer has one (zeros otherwise).
inline void CopyGLWFrameBuffer(const Numa::GLwProcessing::FrameBuffer& fb, const float* const* traces,
                               GLW_FrameBuffer* out)
{
    out->passCount = fb.passCount;
    out->frameNumber = fb.frameNumber;
    out->fftCount = fb.fftCount;
    out->fftCountTotal = fb.fftCountTotal;
    out->acqDataStatus = fb.status;
    out->timestamp = fb.timestamp;
    out->triggered = fb.triggered;
    out->bitmapWidth = fb.bitmapWidth;
    out->bitmapHeight = fb.bitmapHeight;
    out->traceLength = fb.traceLength;
    out->verticalUnit = fb.verticalUnit;
    out->backlogMicroseconds = fb.backlogMicroseconds;
    out->spectrumValid = fb.spectrumValid;
    out->spectrogramValid = fb.sogramValid;
    out->bitmap = fb.bitmap;
    // Only the pointer is stored, so the caller's trace array must live as long as the record is
    // read.
    out->traces = traces;
    // One flag gates every count and timestamp below, so a stale value in the buffer cannot reach
    // the record.
    const bool sogram = fb.sogramValid;
    out->sogramLineCount = sogram ? fb.sogramLineCount : 0;
    out->sogramNewLines = sogram ? fb.sogramNewLines : 0;
    out->sogramLinePoints = sogram ? fb.sogramLinePoints : 0;
    out->sogramTriggeredLines = sogram ? fb.sogramTriggeredLines : 0;
    out->sogramFirstTimestamp = sogram ? fb.sogramFirstTimestamp : 0;
    out->sogramLastTimestamp = sogram ? fb.sogramLastTimestamp : 0;
    out->sogramLinesTotal = sogram ? fb.sogramLinesTotal : 0;
}

}  // namespace KVX_API::exports
