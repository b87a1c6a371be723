// The USB answers of the emulated instrument, rewritten: the USB controller connects
// (first input byte: the instrument family), reads versions, power-on results, registers,
// a calibration block, the controller log and disconnects, while each answer is edited as
// the input says (one edit byte per answer, then its operands): error and auxiliary
// words, result words flipped, cut short or extended.
#include <memory>
#include <mutex>
#include <vector>

#include "emulator/EmulatedInstrument.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "api/frames/StreamingParameters.hpp"
#include "api/usb/cUSBController.hpp"
#include "common/register_pair.hpp"
#include "kvxusb/Usb.hpp"

namespace {
namespace usb_answers {

using kvx::fuzz::Bytes;

class RewritingInstrument : public kvx::emu::EmulatedInstrument {
public:
    RewritingInstrument(kvx::emu::InstrumentConfig cfg, const std::uint8_t* data, std::size_t size)
        : EmulatedInstrument(std::move(cfg)), in_(data, size)
    {}

protected:
    void execute(const kvx::emu::Request& req, kvx::emu::Response& resp) override
    {
        EmulatedInstrument::execute(req, resp);
        std::lock_guard lock(editMutex_);
        if (in_.left() == 0)
            return;
        switch (in_.u8() % 8) {
        case 0:
        case 1:
        case 2:
            break;
        case 3:
            resp.error = in_.u16();
            break;
        case 4:
            resp.aux = in_.u16();
            break;
        case 5:
            if (!resp.results.empty())
                resp.results[in_.u8() % resp.results.size()] ^= in_.u16();
            break;
        case 6:
            resp.results.resize(resp.results.empty() ? 0 : in_.u8() % resp.results.size());
            break;
        case 7:
            for (int n = in_.u8() % 16; n > 0; --n)
                resp.results.push_back(in_.u16());
            break;
        }
    }

private:
    std::mutex editMutex_;
    kvx::fuzz::Input in_;
};

int run(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    kvx::emu::InstrumentConfig cfg;
    cfg.family = data[0] & 1;
    if (cfg.family == 0)
        cfg.model = "KVX306";
    auto bus = std::make_shared<kvx::emu::EmulatedBus>();
    bus->add(std::make_shared<RewritingInstrument>(cfg, data + 1, size - 1));
    kvx::usb::ScopedBackend useBus(bus);
    KVX_API::StreamingParameters params;
    KVX_API::cUSBController usb(nullptr, &params);
    if (usb.Connect(0) == 0) {
        std::uint8_t major = 0, minor = 0;
        usb.GetVersion(&major, &minor);
        int count = 0;
        std::uint32_t codes[KVX_API::cUSBController::kMaxPostCodes] = {};
        usb.GetPOST(&count, codes);
        KVX_API::RegisterPair pairs[4] = {{0x10E8, 0}, {0x10F6, 0}, {0x0010, 0}, {0x1200, 0}};
        usb.ReadRegisters(pairs, 4);
        std::uint16_t crc = 0;
        std::uint32_t length = 0;
        usb.ReadBlockDataHeader(0, &crc, &length);
        std::uint8_t* block = nullptr;
        usb._lCalConfigRead(0, &length, &block);
        delete[] block;  // also left after a failed read
        std::vector<std::uint16_t> debug(16384 / 2);
        usb.GetDebugData(debug.data(), 1);
        usb.Echo();
        usb.Disconnect();
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    // Answers as the instrument gives them; then an error, a short and a long answer early on.
    return {Bytes(64, 0), Bytes(64, 1), Bytes {0, 0, 3, 1, 0}, Bytes {1, 6, 1, 0, 7, 4, 1, 0, 2, 0, 3, 0, 4, 0}};
}

}  // namespace usb_answers
}  // namespace

KVX_FUZZ_TARGET(usb_answers, usb_answers::run, usb_answers::seeds);
