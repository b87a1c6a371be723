// Register access layer of the RF control: transactions, field writes through the set
// and clear aliases, SPI words and blocks, scratch-pad cells and hardware pauses.
#include "rfcontrol/RFControl.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "toolbelt/Log.hpp"
#include "common/definitions.hpp"
#include "platform/clock.hpp"
#include "common/cUSBControlBase.hpp"
#include "common/register_transport.hpp"

namespace KVX_API {

// The transport is asked for once and its pointer kept, so register exchanges do not go back to
// the controller object for it. A null controller leaves usb_ null, and the transport helpers
// below test for that before an exchange.
RFControl::RFControl(DataManagerBase* dataManager, cUSBControlBase* usbControl)
    : dataManager_(dataManager),
      usbControl_(usbControl),
      usb_(usbControl ? usbControl->GetRegisterTransport() : nullptr)
{}

// Lets a driver name a lock signal without knowing which status method reads it. LO1 goes to the
// overload without arguments.
bool RFControl::locked(LockSignal signal)
{
    switch (signal) {
    case LockSignal::LO1:
        return LO1Locked();
    case LockSignal::LO2:
        return LO2Locked();
    case LockSignal::TG:
        return TGLocked();
    case LockSignal::RefClock:
        return RefClkLocked();
    case LockSignal::LO1Clock:
        return LO1ClockLocked();
    case LockSignal::LO1Vco:
        return LO1VcoLocked();
    }
    // Reached only by a value outside the cases above, which is answered as not locked.
    return false;
}

// Each case forwards to the named setter, so a switch thrown by a driver takes the same path as a
// direct call. A value that matches no case changes nothing.
void RFControl::setSwitch(BoardSwitch which, bool on)
{
    switch (which) {
    case BoardSwitch::DisableRefToLO1:
        SetDisableRefToLO1(on);
        break;
    case BoardSwitch::NarrowTGLoopFilter:
        SetNarrowTGLoopBWFilterEnable(on);
        break;
    case BoardSwitch::LO1ClockInHighFreqPath:
        SetLO1ClockInHighFreqPathSelect(on);
        break;
    case BoardSwitch::LO1OutFilteredPath:
        SetLO1OutFilteredPathSelect(on);
        break;
    case BoardSwitch::LO1OutMFCPath:
        SetLO1OutMFCPathSelect(on);
        break;
    case BoardSwitch::LO2RFLowbandSelect:
        SetLO2RFLowbandSelect(on);
        break;
    case BoardSwitch::OnePPSEnable:
        Set1PPsEnable(on);
        break;
    case BoardSwitch::SelectGps1PPS:
        SetSelGps1PpsMode(on);
        break;
    }
}

std::uint32_t RFControl::vcoReadback(VcoReadback which)
{
    // The lock spans the start and the fetch. Without it another thread could start a readback of
    // its own in between, and this call would fetch the wrong result.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (which == VcoReadback::TG) {
        StartTGVcoReadback();
        return GetTGVcoReadback();
    }
    StartLO1VcoReadback();
    return GetLO1VcoReadback();
}

// ---- transport -------------------------------------------------------------------------

std::size_t RFControl::maxPairs() const
{
    // A transport that reports 0 is treated as having named no limit, so the default applies
    // instead of a packet size of zero.
    const std::uint64_t m = usb_ ? usb_->MaxRegisterPairs() : 0;
    return m == 0 ? static_cast<std::size_t>(RegisterTransport::kDefaultMaxPairs) : static_cast<std::size_t>(m);
}

bool RFControl::sendPairs(const RegisterPair* pairs, std::size_t count)
{
    // Tested before the transport, so an empty list counts as sent even when there is no
    // controller.
    if (count == 0)
        return true;
    if (!usb_) {
        KVX_LOG(LOG_ERROR, "RFControl::writeRegister - No USB controller, %d registers not written",
                static_cast<int>(count));
        return false;
    }
    return usb_->WriteRegisters(pairs, static_cast<int>(count));
}

bool RFControl::readPairs(RegisterPair* pairs, std::size_t count)
{
    // Silent, unlike sendPairs: readRegister and readRegisters log the failure themselves, with
    // the address.
    if (!usb_)
        return false;
    return usb_->ReadRegisters(pairs, static_cast<int>(count));
}

// ---- transactions ------------------------------------------------------------------------

void RFControl::openTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_TRANSACTION, "RFControl::openTransaction()");
    // Opening is not counted. A second open keeps the pairs already queued, and the first close
    // ends the transaction for both callers, so code that may run inside another's transaction
    // remembers this flag and restores it.
    transactionOpen_ = true;
}

void RFControl::closeTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_TRANSACTION, "RFControl::closeTransaction() - Transaction size = %d registers",
            static_cast<int>(queue_.size()));
    if (transactionOpen_ && !queue_.empty())
        sendPairs(queue_.data(), queue_.size());  // the controller logs a failed exchange
    // Emptied whatever sendPairs answered, so the pairs of a failed packet are not sent again in
    // front of the next one.
    queue_.clear();
    transactionOpen_ = false;
    KVX_LOG(LOG_TRANSACTION, "RFControl::closeTransaction() - Transaction Complete");
}

void RFControl::flushTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!transactionOpen_ || queue_.empty())
        return;
    // The lock is held across both calls, so no other thread finds the transaction closed and
    // slips a direct write in between.
    closeTransaction();
    openTransaction();
}

void RFControl::discardTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (transactionOpen_ && !queue_.empty()) {
        KVX_LOG(LOG_TRANSACTION, "RFControl::discardTransaction() - Transaction size = %d registers DISCARDED",
                static_cast<int>(queue_.size()));
        queue_.clear();
    }
}

bool RFControl::IsTransactionOpen()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return transactionOpen_;
}

std::size_t RFControl::QueuedRegisterCount()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return queue_.size();
}

std::size_t RFControl::QueuedScratchPadCount()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return scratchQueue_.size();
}

std::map<std::uint32_t, std::uint32_t> RFControl::ShadowMap()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return shadow_;
}

// ---- single registers ----------------------------------------------------------------------

void RFControl::appendQueued(std::uint32_t address, std::uint32_t value)
{
    const std::size_t limit = maxPairs();
    // The split happens on the write that would exceed the limit, not on the one that reaches it.
    // With a limit of 64, the 65th write sends the first 64 and becomes the first pair of the next
    // packet.
    if (queue_.size() >= limit) {
        KVX_LOG(LOG_TRANSACTION,
                "RFControl::writeRegister - Maximum transaction size reached(%d reg writes). Closing and re-opening "
                "transaction.",
                static_cast<int>(limit));
        closeTransaction();
        KVX_LOG(LOG_TRANSACTION, "RFControl::writeRegister - Re-opening transaction.");
        openTransaction();
    }
    queue_.push_back(RegisterPair {address, value});
}

void RFControl::writeRegister(std::uint32_t address, std::uint32_t value)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (transactionOpen_) {
        appendQueued(address, value);
        return;
    }
    // Direct writes are recorded before they are sent, whatever the exchange then gives; queued
    // writes leave the map as it is.
    shadow_[address] = value;
    const RegisterPair pair {address, value};
    sendPairs(&pair, 1);
}

std::uint32_t RFControl::readRegister(std::uint32_t address)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Taken before the close, which clears the flag.
    const bool wasOpen = transactionOpen_;
    if (wasOpen)
        closeTransaction();  // the read must see the queued writes' effect
    RegisterPair pair {address, 0};
    const bool ok = readPairs(&pair, 1);
    // Done after a failed read too, so that the caller's next write is still queued as it expects.
    if (wasOpen)
        openTransaction();
    if (!ok) {
        // A failed exchange leaves the request's own words in the buffer: answer a defined 0.
        KVX_LOG(LOG_ERROR, "RFControl::readRegister - Failed USB read of register 0x%04X", address & 0xFFFF);
        return 0;
    }
    return pair.value & 0xFFFF;
}

bool RFControl::readRegisters(RegisterPair* pairs, std::int32_t count, bool keepTransaction)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (pairs == nullptr) {
        KVX_LOG(LOG_ERROR, "RFControl::readRegisters() - Invalid parameter");
        return false;
    }
    if (count < 1) {
        KVX_LOG(LOG_ERROR, "RFControl::readRegisters(%d) - Unexpected count", count);
        return false;
    }
    // With keepTransaction set, queued writes stay unsent and the values read are those from
    // before them.
    const bool reopen = transactionOpen_ && !keepTransaction;
    if (reopen) {
        KVX_LOG(LOG_TRANSACTION, "RFControl::readRegisters - Closing transaction to read %d registers", count);
        closeTransaction();
    }
    const bool ok = readPairs(pairs, static_cast<std::size_t>(count));
    if (!ok) {
        KVX_LOG(LOG_ERROR, "RFControl::readRegisters - Failed USB read of %d registers, first register addr = 0x%04X",
                count, pairs[0].address & 0xFFFF);
        // The buffer may still hold the words of the request, so a caller that ignores the result
        // gets zeros and not leftovers.
        for (std::int32_t i = 0; i < count; ++i)
            pairs[i].value = 0;
    }
    if (reopen) {
        KVX_LOG(LOG_TRANSACTION, "RFControl::readRegisters - Re-opening transaction.");
        openTransaction();
    }
    return ok;
}

// ---- fields ------------------------------------------------------------------------------

std::uint32_t RFControl::readRegisterField(std::uint32_t reg, const RegisterField& field)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint32_t value = readRegister(reg);
    // Shifting a 32-bit value by 32 or more is undefined in C++, so a field placed there is
    // answered as 0.
    if (field.StartBit >= 32)
        return 0;
    return (value & cControlRegisters::FieldMask(field)) >> field.StartBit;
}

void RFControl::writeRegisterField(std::uint32_t reg, const RegisterField& field, std::uint32_t value)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!m_controlRegisters) {
        KVX_LOG(LOG_ERROR, "RFControl::writeRegisterField - No register map, register %u not written", reg);
        return;
    }
    // A write to the set or clear alias changes only the bits that are 1 in the written word. The
    // register therefore need not be read first, and its other fields keep their values.
    const std::uint32_t mask = cControlRegisters::FieldMask(field);
    // The width test avoids an undefined shift by 32. A field of three bits gives 7 here.
    const std::uint32_t full = field.Width >= 32 ? 0xFFFFFFFFu : ((1u << field.Width) - 1u);
    const std::uint32_t v = value & full;
    const std::uint32_t setAlias = m_controlRegisters->SetBitsAliasBase | reg;
    const std::uint32_t clearAlias = m_controlRegisters->ClearBitsAliasBase | reg;
    // All zeros or all ones take one write, anything else takes two. With StartBit 4, Width 3 and
    // value 5, the clear alias gets the field's mask and then the set alias gets 0x50. The clear
    // has to come first, or it would wipe the bits just set; between the two writes the field
    // holds 0.
    if (v == 0) {
        writeRegister(clearAlias, mask);
    } else if (v == full) {
        writeRegister(setAlias, mask);
    } else {
        writeRegister(clearAlias, mask);
        writeRegister(setAlias, field.StartBit >= 32 ? 0 : ((v << field.StartBit) & mask));
    }
}

// ---- SPI ---------------------------------------------------------------------------------

bool RFControl::spiWriteRegister(std::uint32_t chipSelectMask, std::uint32_t word)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::spiWriteRegister - Bitmask: 0x%08x, Value: 0x%08x", chipSelectMask, word);
    if (!m_controlRegisters) {
        KVX_LOG(LOG_ERROR, "RFControl::spiWriteRegister - No register map");
        return false;
    }
    // Both halves must be in place before the chip select is written. The word 0x12345678 puts
    // 0x5678 in the low register and 0x1234 in the high one.
    writeRegister(m_controlRegisters->SPIDataLowReg, word & 0xFFFF);
    writeRegister(m_controlRegisters->SPIDataHighReg, word >> 16);
    writeRegister(m_controlRegisters->SPIChipSelectReg, chipSelectMask);  // starts the transfer
    return true;
}

std::uint32_t RFControl::readbackSPIShadowRegister(std::uint32_t chipSelectMask, std::uint32_t subaddress)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::readbackSPIShadowRegister - Bitmask: 0x%08x, subaddress: 0x%08x", chipSelectMask,
            subaddress);
    if (!m_controlRegisters)
        return 0;
    // With the burst open the three writes below are queued, and the read that follows sends them
    // as one packet before it fetches the answer.
    ScopedTransaction burst(*this);
    writeRegister(m_controlRegisters->SPIDataLowReg, subaddress & 0xFFFF);
    writeRegister(m_controlRegisters->SPIDataHighReg, subaddress >> 16);
    // Bit 15 asks the FPGA to shift the chip's answer back.
    writeRegister(m_controlRegisters->SPIChipSelectReg, chipSelectMask | 0x8000);
    RegisterPair result[2] = {{m_controlRegisters->SPIReadLowReg, 0}, {m_controlRegisters->SPIReadHighReg, 0}};
    // The last argument must stay false: with true the request would still be waiting in the queue
    // when its answer is read.
    readRegisters(result, 2, false);
    // The halves are masked because readRegisters hands back the transport's words unmasked. After
    // a failed read both are 0, and so is the result.
    return ((result[1].value & 0xFFFF) << 16) | (result[0].value & 0xFFFF);
}

void RFControl::spiWriteRegisterQueue(std::uint8_t chipId, std::uint16_t chipSelectMask,
                                      const std::vector<std::uint32_t>& words)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::size_t limit = maxPairs();
    // A block and its header must travel in one packet, and the header counts the words
    // in 8 bits: longer lists go as several blocks, each starting a packet if need be.
    const std::size_t chunkMax = std::min(kMaxSpiBlockWords, limit > 1 ? limit - 1 : 0);
    // Without an open transaction there is no packet to hold a block together, so each word goes
    // on its own through the three SPI registers. The same path serves firmware without block
    // support and a packet limit too small for a header and one word.
    if (!transactionOpen_ || !spiBlocks_ || chunkMax == 0) {
        for (const std::uint32_t w : words)
            spiWriteRegister(chipSelectMask, w);
        return;
    }
    std::size_t done = 0;
    while (done < words.size()) {
        // With a packet limit of 512, a list of 300 words goes as blocks of 255 and 45. For chip
        // id 3 the second header is 0x032D, the id in the upper byte and the count in the lower.
        const std::size_t n = std::min(chunkMax, words.size() - done);
        // Room is made before the header is queued, since a split between header and words would
        // break the block. With a limit of 100 and 90 pairs queued, 9 words and their header reach
        // 100 and start a new packet.
        if (n + 1 + queue_.size() >= limit) {
            closeTransaction();
            openTransaction();
        }
        WriteScratchPadU16(scratch::kSpiBlock, static_cast<std::uint16_t>((chipId << 8) | n));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t w = words[done + i];
            // These pairs are not register writes: the address slot carries the upper half of the
            // word and the value slot the lower half. They are pushed directly because the limit
            // check in appendQueued has been done for the block as a whole.
            queue_.push_back(RegisterPair {w >> 16, w & 0xFFFF});
        }
        done += n;
    }
}

void RFControl::SetSPITimeout(std::uint16_t timeout)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::SetSPITimeout(%d)", timeout);
    spiTimeout_ = timeout;
}

// ---- frame descriptor, time stamp, frame id ---------------------------------------------

void RFControl::SetFrameDescriptor(std::uint16_t id)
{
    KVX_LOG(LOG_HW, "RFControl::SetFrameDescriptor - Updating Frame Descriptor to: %d , Hex: 0x%08x", id, id);
    if (m_controlRegisters)
        writeRegister(m_controlRegisters->FrameDescriptorReg, id);
}

std::uint64_t RFControl::GetFPGaTimeStamp()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::GetFPGaTimeStamp");
    if (!m_controlRegisters)
        return 0;
    const cControlRegisters& r = *m_controlRegisters;
    // Latching first makes the four words belong to one instant; otherwise a carry between two
    // reads could mix old and new parts. In an open transaction the latch write still goes out in
    // time, because the first readRegister below closes it.
    writeRegisterField(r.LatchControlReg, r.TimeStampLatch, 1);
    const std::uint64_t w0 = readRegister(r.TimeStampReg0);
    const std::uint64_t w1 = readRegister(r.TimeStampReg1);
    const std::uint64_t w2 = readRegister(r.TimeStampReg2);
    const std::uint64_t w3 = readRegister(r.TimeStampReg3);
    // The words are held in 64 bits so that the shifts by 32 and 48 are defined.
    return (w3 << 48) | (w2 << 32) | (w1 << 16) | w0;
}

std::uint32_t RFControl::GetFrameID()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::GetFrameID");
    if (!m_controlRegisters)
        return 0;
    const cControlRegisters& r = *m_controlRegisters;
    // The same order as for the time stamp: latch, then read both halves. A high word of 1 and a
    // low word of 2 give 65538.
    writeRegisterField(r.LatchControlReg, r.FrameIdLatch, 1);
    const std::uint32_t w0 = readRegister(r.FrameIdReg0);
    const std::uint32_t w1 = readRegister(r.FrameIdReg1);
    return (w1 << 16) | w0;
}

bool RFControl::CheckIfBusyGPIF()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::uint32_t start = GetFrameID();
    // The lock stays held during this wait, so other threads that need it for register access are
    // stopped for the whole 100 ms.
    kvx::platform::currentClock().sleepFor(std::chrono::milliseconds(100));
    const std::uint32_t end = GetFrameID();
    if (start == end)
        return false;
    // The smaller id is subtracted from the larger one, so the unsigned difference in the log
    // cannot wrap.
    KVX_LOG(LOG_ALL_BUT_ERROR, "RFControl::CheckIfBusyGPIF() = TRUE  startFrame: %u, endFrame: %u, delta: %u", start,
            end, start > end ? start - end : end - start);
    return true;
}

// ---- scratch pad -----------------------------------------------------------------------------

void RFControl::WriteScratchPadU16(std::uint32_t word, std::uint16_t value)
{
    KVX_LOG(LOG_HW, "RFControl::WriteScratchPadU16(reg=0x%04x, val=0x%x) (%d)", word, value, value);
    // The cell number is OR-ed into the base, so it must not use bits that the base already sets.
    writeRegister(scratch::kBase | word, value);
}

std::uint16_t RFControl::ReadScratchPadU16(std::uint32_t word)
{
    const std::uint16_t value = static_cast<std::uint16_t>(readRegister(scratch::kBase | word) & 0xFFFF);
    KVX_LOG(LOG_HW, "RFControl::ReadScratchPadU16(reg=0x%04x)=0x%x (%d)", word, value, value);
    return value;
}

// The four 16-bit words of a double, least significant first. Cells 0, 4 and 26 take only
// the upper three: the firmware keeps those doubles at reduced precision.
void RFControl::scratchDoubleWords(std::uint32_t word, double value, std::vector<RegisterPair>& out) const
{
    std::uint64_t bits = 0;
    // Copying the bytes is the defined way to reach the bits of a double. The value 1.0 is
    // 0x3FF0000000000000, so its fourth word is 0x3FF0 and the other three are 0.
    std::memcpy(&bits, &value, sizeof bits);
    const bool skipFirst = word == 0 || word == 4 || word == 26;
    // The counter starts at 1 instead of renumbering, so the remaining words keep their usual
    // offsets: cell 4 fills 5, 6 and 7.
    for (std::uint32_t i = skipFirst ? 1 : 0; i < 4; ++i)
        out.push_back(
            RegisterPair {(scratch::kBase | word) + i, static_cast<std::uint32_t>((bits >> (16 * i)) & 0xFFFF)});
}

void RFControl::WriteScratchPadDouble(std::uint32_t word, double value)
{
    // Held over the loop so that no other thread's write falls between the words of one double.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::WriteScratchPadDouble(reg=%d, val=%f)", word, value);
    std::vector<RegisterPair> pairs;
    scratchDoubleWords(word, value, pairs);
    for (const RegisterPair& p : pairs)
        writeRegister(p.address, p.value);
}

double RFControl::ReadScratchPadDouble(std::uint16_t word)
{
    // Bypasses the lock and the transaction: the cells are read as they are now. Words that
    // cannot be read (no connection, failed exchange) count as 0.
    std::uint64_t bits = 0;
    // Asked once before the loop. If a single word fails later, just its own 16 bits stay zero and
    // the rest are still used.
    const bool connected = usb_ && usb_->IsConnected();
    for (std::uint32_t i = 0; i < 4 && connected; ++i) {
        RegisterPair pair {scratch::kBase + word + i, 0};
        if (usb_->ReadRegisters(&pair, 1))
            bits |= static_cast<std::uint64_t>(pair.value & 0xFFFF) << (16 * i);
    }
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void RFControl::WriteScratchPadU16Queue(std::uint32_t word, std::uint16_t value)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::WriteScratchPadU16Queue(reg=0x%04x, val=0x%x) (%d)", word, value, value);
    // The full register address is stored, so the commit can pass the pair on as it is.
    scratchQueue_.push_back(RegisterPair {scratch::kBase | word, value});
}

void RFControl::WriteScratchPadDoubleQueue(std::uint32_t word, double value)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "RFControl::WriteScratchPadDoubleQueue(reg=%d, val=%f)", word, value);
    scratchDoubleWords(word, value, scratchQueue_);
}

void RFControl::CommitScratchPadQueue()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "CommitScratchPadQueue() reg size = %d", static_cast<int>(scratchQueue_.size()));
    // The loop walks a copy, so nothing that happens during the writes can disturb the list under
    // it.
    const std::vector<RegisterPair> pending = scratchQueue_;
    for (const RegisterPair& p : pending)
        writeRegister(p.address, p.value);
    ClearScratchPadQueue();
}

void RFControl::ClearScratchPadQueue()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    KVX_LOG(LOG_HW, "ClearScratchPadQueue() reg size = %d, new size = 0", static_cast<int>(scratchQueue_.size()));
    scratchQueue_.clear();
}

void RFControl::WriteTestRegister(std::uint16_t value)
{
    KVX_LOG(LOG_HW, "RFControl::WriteTestRegister(%d)", value);
    if (m_controlRegisters)
        writeRegister(m_controlRegisters->TestReg, value);
}

std::uint32_t RFControl::ReadTestRegister()
{
    KVX_LOG(LOG_HW, "RFControl::ReadTestRegister");
    return m_controlRegisters ? readRegister(m_controlRegisters->TestReg) : 0;
}

// ---- pauses and synchronisation ------------------------------------------------------------

void RFControl::PauseMicroseconds(std::uint32_t microseconds)
{
    if (microseconds == 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The chunk limit also keeps the value within 16 bits, so the cast loses nothing. This short
    // form uses the caller's transaction if one is open and is otherwise a single direct write.
    if (microseconds <= kMaxPauseChunkUs && GetProductFamily() == 1) {
        WriteScratchPadU16(scratch::kPause, static_cast<std::uint16_t>(microseconds));
        return;
    }
    // The pause opens a transaction of its own; the caller gets back the state it had.
    ScopedTransaction burst(*this);
    // A pause of 12000 us goes as 5000, 5000 and 2000. Each of these is within the limit, so the
    // recursive call does not come back to this branch.
    if (microseconds > kMaxPauseChunkUs) {
        // Each chunk ends its packet, so no packet holds the firmware longer than 5 ms.
        std::uint32_t remaining = microseconds;
        while (remaining > 0) {
            KVX_LOG(LOG_DIAG_TIMING, "PauseMicroseconds: %d remain", remaining);
            const std::uint32_t chunk = std::min(remaining, kMaxPauseChunkUs);
            PauseMicroseconds(chunk);
            // Writes that were queued before the pause leave together with the first chunk.
            closeTransaction();
            openTransaction();
            remaining -= chunk;
        }
        return;
    }
    // Older firmware has no pause command: each write of the dummy register takes 50 us.
    for (std::uint32_t i = 0; i < (microseconds + 49) / 50; ++i)
        writeRegister(kPauseDummyRegister, 0);
}

void RFControl::ResetSyncScratchPad()
{
    // Other families get no mark, and a synchronized sleep then relies on closing the transaction
    // alone.
    if (GetProductFamily() == 1)
        WriteScratchPadU16(scratch::kSyncMark, 0);
}

void RFControl::SynchronizedSleep(std::uint32_t milliseconds)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const bool wasOpen = transactionOpen_;
    ResetSyncScratchPad();
    closeTransaction();  // everything so far, ending with the mark, reaches the instrument first
    KVX_LOG(LOG_SLEEP, "Start SynchronizedSleep(%d)", milliseconds);
    kvx::platform::Clock& clock = kvx::platform::currentClock();
    // Taken after the close, so the time spent sending the queued packet does not count towards
    // the wait.
    const auto start = clock.steadyNow();
    const auto wait = std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Long waits sleep on the host in steps of 1 ms, where a late wake-up matters little
        // against the whole.
        if (milliseconds >= 200) {
            clock.sleepFor(std::chrono::milliseconds(1));
        } else {
            const auto before = clock.steadyNow();
            readRegister(0);  // a full round trip keeps short waits precise
            // A clock that a round trip does not move is a test's manual clock: let the
            // rest of the wait pass on it rather than spin.
            const auto now = clock.steadyNow();
            if (now == before && now - start < wait)
                clock.sleepFor(wait - (now - start));
        }
        // Tested at the end of the pass, so a wait of 0 still makes one round trip.
        if (clock.steadyNow() - start >= wait)
            break;
    }
    // Left until after the loop: with a transaction open, each readRegister in the loop would
    // close and reopen it.
    if (wasOpen)
        openTransaction();
    KVX_LOG(LOG_SLEEP, "Done  SynchronizedSleep(%d)", milliseconds);
}

// ---- plain accessors ---------------------------------------------------------------------------

cControlRegisters* RFControl::GetControlRegisters() { return m_controlRegisters; }
bool RFControl::IsHardwareReadbackEnabled() { return hardwareReadback_; }

bool RFControl::GetFX3Log()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return usbControl_ ? usbControl_->GetLog() : false;
}

// The answer is that of the last packet sent: a tuning still queued in an open transaction
// goes out first, so the answer is about it.
std::uint8_t RFControl::GetWaitForLockStatus()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushTransaction();
    // A missing transport is answered as 0 too.
    return usb_ && usb_->GetWaitForLockStatus() ? 1 : 0;
}

std::uint16_t RFControl::GetWaitForLockValue()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushTransaction();
    return usb_ ? usb_->GetWaitForLockValue() : 0;
}

}  // namespace KVX_API
