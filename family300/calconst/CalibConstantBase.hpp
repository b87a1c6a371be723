#pragma once
// The common base of the 300 family's calibration constants. Each constant lives in one
// numbered cal-config block of the instrument's USB controller as a bare payload (no
// header, no checksum); the same bytes go to and come from files. The family-neutral
// life of a constant (versions, loaded and enabled bookkeeping, files, debug copies) is
// the calibration kit's; this base adds the block table, the block store and the
// firmware condition of the normalisation blocks. Each class serialises and decodes its
// own payload.
#include <cstdint>

#include "common/calkit/constant_life.hpp"
#include "common/calkit/payload.hpp"
#include "common/family_types.hpp"

namespace KVX300_API {

// The payload helpers of the calibration kit, under the names the constant classes use.
using KVX_API::calkit::InterpolateTwoPoint;
using KVX_API::calkit::kMaxCalPayloadBytes;
using KVX_API::calkit::NewArrayCopy;
using KVX_API::calkit::PayloadBuffer;
using KVX_API::calkit::PayloadReader;
using KVX_API::calkit::PayloadWriter;
using KVX_API::calkit::StrictlyIncreasing;

// One row of the block table: the block number, the constant's description (the text of
// the status reports) and its debug payload file in the engineering folder (null: none).
// How far a board that asks for lower calibration defaults lowers its nominal reference
// levels (dB); 0 for other boards and without a hardware object.
double LowerDefaults(KVX_API::cHW* hw);

struct CalBlockInfo {
    std::int32_t block;
    const char* description;
    const char* debugFile;
};

inline constexpr CalBlockInfo kCalBlocks[8] = {
    {1, "Reference Oscillator calibration constants", "c:\\temp\\qm_refOscCC.bin"},
    {2, "LF signal path gain calibration constants", "c:\\temp\\qm_lfspGainCC.bin"},
    {3, "RF signal path IF-VGA calibration constants", "c:\\temp\\qm_rfspIFVGACC.bin"},
    {4, "RF signal path RF attenuator calibration constants", "c:\\temp\\qm_rfspRFAttenCC.bin"},
    {5, "RF signal path gain calibration constants", "c:\\temp\\qm_rfspGainCC.bin"},
    {6, "IF channel response calibration constants", "c:\\temp\\qm_ifChanRespCC.bin"},
    {7, "RF signal path gain normalization calibration constants", nullptr},
    {8, "IF channel response normalization calibration constants", "c:\\temp\\qm_ifChanRespNormCC.bin"},
};

// A constant's cal-config block of the USB controller, as the constant's store.
class CalConfigBlockStore : public KVX_API::calkit::ConstantStore {
public:
    CalConfigBlockStore(KVX_API::cUSBControlBase* usb, std::int32_t block) : usb_(usb), block_(block) {}
    void SetBlock(std::int32_t block) { block_ = block; }
    // 9901 without a controller; the transport's codes as they come.
    KVX_API::Status Fetch(KVX_API::calkit::PayloadBuffer& data, std::int32_t& size) override;
    KVX_API::Status Put(const std::uint8_t* data, std::int32_t size) override;

private:
    KVX_API::cUSBControlBase* usb_;
    std::int32_t block_;
};

class CalibConstantBase : public KVX_API::calkit::CalibConstantLife {
public:
    // hw: the 300-family hardware object; usb: the controller holding the blocks. Either
    // may be null (a constant then only works with files and nominal values).
    CalibConstantBase(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~CalibConstantBase() override;

    // Whether the FPGA firmware can keep the normalisation blocks (0.7 and later).
    bool IsNormStorageSupported() const;

    std::int32_t GetBlockId() const { return blockId; }

protected:
    // Sets block number, description and debug file from the block table.
    void SetBlock(std::int32_t block);

    std::int32_t blockId = 20;
    KVX_API::cHW* hw;
    KVX_API::cUSBControlBase* usb;

private:
    CalConfigBlockStore m_store;
};

}  // namespace KVX300_API
