/*
 * Connects a calibration constant to its numbered block in the USB controller. The constructor
 * registers the block store with the constant's generic life, and SetBlock then points both at the
 * right block; until then the number is 20, which has no row in the block table.
 */
#include "family300/calconst/CalibConstantBase.hpp"

#include "common/cUSBControlBase.hpp"
#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

double LowerDefaults(KVX_API::cHW* hw)
{
    const KVX_API::HardwareCapabilities* caps = hw != nullptr ? hw->GetHardwareCapabilities() : nullptr;
    return caps != nullptr && caps->LowerCalDefaults == 1 ? 6.0 : 0.0;
}

using namespace KVX_API;

Status CalConfigBlockStore::Fetch(calkit::PayloadBuffer& data, std::int32_t& size)
{
    data.reset();
    size = 0;
    if (usb_ == nullptr)
        return errorNotSupported;
    std::uint32_t length = 0;
    std::uint8_t* raw = nullptr;
    const Status st = usb_->CalConfigRead(static_cast<std::uint32_t>(block_), &length, &raw);
    // Ownership is taken before the status is looked at, so a buffer that comes with an error is
    // released too.
    data.reset(raw);
    KVX_LOG(LOG_TRACE, "CalibConstantBase::LoadFromDevice(block %d) = %d, %u bytes", block_, st, length);
    if (st != noError)
        return st;
    // Compared as unsigned, before the cast, so a huge length cannot turn negative and pass.
    if (data == nullptr || length > static_cast<std::uint32_t>(calkit::kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    size = static_cast<std::int32_t>(length);
    return noError;
}

Status CalConfigBlockStore::Put(const std::uint8_t* data, std::int32_t size)
{
    if (usb_ == nullptr)
        return errorNotSupported;
    const Status st = usb_->CalConfigWrite(static_cast<std::uint32_t>(block_), size, data);
    KVX_LOG(LOG_TRACE, "CalibConstantBase::StoreToDevice(block %d, %d bytes) = %d", block_, size, st);
    return st;
}

CalibConstantBase::CalibConstantBase(cHW* hw, cUSBControlBase* usb) : hw(hw), usb(usb), m_store(usb, blockId)
{
    SetStore(&m_store);
}

CalibConstantBase::~CalibConstantBase() = default;

void CalibConstantBase::SetBlock(std::int32_t block)
{
    blockId = block;
    m_store.SetBlock(block);
    // A number without a table row changes the block but keeps the previous description and debug
    // file.
    for (const CalBlockInfo& b : kCalBlocks) {
        if (b.block == block) {
            description = b.description;
            SetDebugFile(b.debugFile);
        }
    }
}

bool CalibConstantBase::IsNormStorageSupported() const
{
    RFControlBase* rf = hw != nullptr ? hw->GetRFControl() : nullptr;
    if (rf == nullptr)
        return false;
    // Firmware 0.6 gives false; 0.7 and 1.0 give true.
    return rf->GetFWMajorRev() != 0 || rf->GetFWMinorRev() >= 7;
}

}  // namespace KVX300_API
