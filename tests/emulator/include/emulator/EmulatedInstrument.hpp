#pragma once
// An emulated instrument behind the USB device layer: it answers the FX3 command
// protocol byte for byte and streams data frames of a test signal, so the whole stack can
// be driven without hardware. Faults can be scripted from tests.
//
// Typical use:
//   kvx::emu::ScopedEmulator emu({.family = 1, .serial = "B010203"});
//   ... the stack finds and opens the instrument through the USB layer ...
//   emu.instrument().failNextOut();
#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/register_layout.hpp"
#include "family500/hw/board500.hpp"
#include "emulator/HostFirstMutex.hpp"
#include "emulator/Monitors500.hpp"
#include "kvxusb/Usb.hpp"

namespace kvx::emu {

class SignalModelBase;
class SignalModel300;
class SignalModel500;

// Frame geometry of the data endpoint.
inline constexpr std::size_t kFrameBytes = 16384;
inline constexpr std::size_t kFrameSamples = 8178;
inline constexpr std::size_t kFooterBytes = 28;
inline constexpr double kSampleRate = 112e6;

// Endpoint addresses the emulated device reports.
inline constexpr std::uint8_t kCommandOutAddress = 0x01;
inline constexpr std::uint8_t kCommandInAddress = 0x81;
inline constexpr std::uint8_t kDataInAddress = 0x82;

// Register numbers the emulator gives a meaning to.
inline constexpr std::uint32_t kRegSpiChipSelect = KVX_API::layout::kSpiChipSelectReg;
inline constexpr std::uint32_t kRegSpiDataLow = KVX_API::layout::kSpiDataLowReg;
inline constexpr std::uint32_t kRegSpiDataHigh = KVX_API::layout::kSpiDataHighReg;
inline constexpr std::uint32_t kRegSpiReadbackLow = KVX_API::layout::kSpiReadLowReg;
inline constexpr std::uint32_t kRegSpiReadbackHigh = KVX_API::layout::kSpiReadHighReg;
inline constexpr std::uint32_t kRegFrameDescriptor = KVX_API::layout::kFrameDescriptorReg;
inline constexpr std::uint32_t kSetAliasBase = KVX_API::layout::kSetBitsAliasBase;
inline constexpr std::uint32_t kClearAliasBase = KVX_API::layout::kClearBitsAliasBase;

struct TestSignal {
    enum class Kind { Tone, Ramp, Zero };
    Kind kind = Kind::Tone;
    double frequencyHz = 14e6;  // tone frequency in the ADC sample stream
    double amplitude = 8000.0;  // tone peak in ADC counts
    double phase = 0.0;  // radians at sample 0
    // The tone can carry a modulating tone of modulationHz: AM of depth `depth` (0..1) or FM
    // of deviation `deviationHz`. The modulating tone repeats after a whole number of
    // samples (the nearest to kSampleRate / modulationHz).
    enum class Modulation { None, AM, FM };
    Modulation modulation = Modulation::None;
    double modulationHz = 1000.0;
    double depth = 0.5;
    double deviationHz = 3000.0;
};

// The 500/600 family's board as power-up and the converter-board probe see it: the
// board-identity word, the FPGA version (by default new enough for the firmware check of
// power-up), all synthesizers locked, and the converter board when one is fitted.
struct Board500 {
    enum class Converter { None, GHz18, GHz32 };
    std::uint8_t revision = 6;
    bool highBand = true;
    bool trackingGenerator = true;
    bool extendedBoard = false;  // also set whenever a converter is fitted
    bool extendedBoardOption = false;  // also set whenever a converter is fitted
    std::uint8_t fpgaMajor = 3;
    std::uint8_t fpgaMinor = 120;
    Converter converter = Converter::None;
    std::uint8_t converterRevision = 0;
    std::uint16_t converterFpgaVersion = 0x0312;
};

struct InstrumentConfig {
    int family = 1;  // 0: 300 family (0xF7A1/0xA306), 1: 500/600 family (0xF7A1/0xA500)
    std::string serial = "B000001";
    std::string model = "KVX503A";  // first text of product-information block 0
    std::string product = "KVX Spectrum Analyzer";
    bool usb3 = true;
    std::uint8_t fwMajor = 1;
    std::uint8_t fwMinor = 40;
    std::uint16_t extendedPackets = 0xFFFF;  // capability cell 0x10E8; 0xFFFF: 1 for family 1, else 0
    std::uint16_t overlappedWrites = 0xFFFF;  // capability cell 0x10F8; same default
    std::uint16_t spiBlocks = 1;  // capability cell 0x10F6
    std::uint16_t autoStep = 1;  // capability cell 0x10EE
    std::vector<std::uint16_t> postErrors;
    std::string controllerLog = "FX3 boot ok\nPOST passed\n";
    TestSignal signal;
    std::uint16_t vendorId = 0;  // 0: from the family
    std::uint16_t productId = 0;  // 0: from the family
    bool writeProductBlock = true;  // store the product information in block 0
    // Family 0 only: the FPGA version in the firmware-revision register (major << 8 | minor;
    // 0 reads as no version, which the data-file header refuses).
    std::uint16_t fpgaVersion300 = 0;
    // Family 1 only: the board's registers and converter board (unset: all zero, no converter).
    std::optional<Board500> board500;
};

// One command exchange as the firmware sees it.
struct Request {
    std::uint16_t packet = 0;
    std::uint16_t byteLength = 0;
    std::uint16_t command = 0;
    std::vector<std::uint16_t> payload;  // words 3 onward, terminator excluded
};

// One step on the command bus: a register write (one a pair its packet carries) or
// another command.
struct BusEvent {
    std::uint16_t command = 0;
    std::uint32_t address = 0;  // writes only
    std::uint16_t value = 0;  // writes only
    bool isWrite() const { return command == 5 || command == 30; }
};

struct Response {
    std::uint16_t error = 0;
    std::uint16_t aux = 0;
    std::vector<std::uint16_t> results;  // words 5 onward
};

class EmulatedInstrument {
public:
    explicit EmulatedInstrument(InstrumentConfig config = {});
    virtual ~EmulatedInstrument() = default;

    const InstrumentConfig& config() const { return cfg_; }
    std::uint16_t vendorId() const;
    std::uint16_t productId() const;
    // Maximum packet length in bytes the firmware handles (1,024 or 3,072).
    std::size_t maxPacketBytes() const;

    // --- wire side (used by the emulated device) ---------------------------------
    // A bulk-OUT transfer on the command endpoint; false when it fails.
    bool commandOut(const std::uint8_t* data, std::size_t length);
    // A bulk-IN transfer on the command endpoint: the next queued response.
    bool commandIn(std::uint8_t* data, std::size_t& length);
    // Fills `length` bytes (whole frames) of the data stream when streaming and the data is
    // due; false when not, or the device is gone. `length` out: bytes delivered.
    bool readData(std::uint8_t* data, std::size_t& length);
    bool streaming() const;
    // Whether a transfer of `length` bytes may complete now: always, unless real-time pacing
    // is on, when the stream hands out no more frames than the sample clock has made since
    // streaming began.
    bool dataDue(std::size_t length) const;
    bool present() const;
    bool usb3() const;
    // Vendor reset request: the firmware reboots (see setRebootReturns).
    void resetRequest();

    // --- state for tests -------------------------------------------------------------
    // Plain register, scratch-pad cell, peripheral register (0x2000..0x27FF, set by tests)
    // or converter-board register (0x2800..0x3FFF, written by the host too).
    std::uint16_t reg(std::uint32_t address) const;
    void setReg(std::uint32_t address, std::uint16_t value);
    // The first LO of board revision 9 (LMX2594) behind the register bridge at this base: its
    // registers read back what was written; R110 to R112, read-only on the chip, answer what
    // a test sets.
    static constexpr std::uint32_t kLmx2594Base = KVX500_API::board::kLO1SynthBase;
    std::uint16_t lmx2594Register(std::uint8_t r) const { return reg(kLmx2594Base | r); }
    void setLmx2594Readback(std::uint8_t r, std::uint16_t value) { setReg(kLmx2594Base | r, value); }
    // Every register write in order, aliases as written.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> writeLog() const;
    void clearWriteLog();
    // Forgets and frees what the instrument recorded for tests (requests, bus and write
    // logs, SPI words), so that a long run's memory is the host's; exchangeCount goes on.
    void clearRecords();
    // SPI words started through the chip-select register, by chip-select value.
    std::map<std::uint16_t, std::vector<std::uint32_t>> spiWords() const;
    // Raw SPI words of 0x10F5 blocks, by chip id.
    std::map<std::uint8_t, std::vector<std::uint32_t>> spiBlockWords() const;
    // Value that a read-back through bit 15 of the chip select answers for a chip select.
    void setSpiReadback(std::uint16_t chipSelect, std::uint32_t value);
    std::uint64_t pausedMicroseconds() const;
    unsigned syncMarks() const;
    bool enable3V3() const;
    std::uint16_t controllerMode() const;
    // Every request received, in order.
    std::vector<Request> requests() const;
    // The register writes and other commands of those requests, in the order they arrived
    // (a write held back by the paced register stream counts where it arrived).
    std::vector<BusEvent> busLog() const;
    // Raw bytes of the last OUT transfer (length as transferred).
    std::vector<std::uint8_t> lastOutBytes() const;
    std::size_t exchangeCount() const;

    // Flash: type 0 system flash, 1 MFC flash; pages of 256 bytes, 16 pages a sub-sector.
    std::array<std::uint8_t, 256> flashPage(int type, std::uint32_t page) const;
    void setFlashPage(int type, std::uint32_t page, const std::array<std::uint8_t, 256>& data);
    // Cal-config block store.
    struct Block {
        std::uint16_t crc = 0xFFFF;
        std::uint32_t length = 0xFFFFFFFF;
        std::map<std::uint16_t, std::array<std::uint8_t, 256>> pages;
    };
    Block block(std::uint16_t id) const;
    void setBlock(std::uint16_t id, const std::vector<std::uint8_t>& data);  // with a valid header
    void setBlockHeader(std::uint16_t id, std::uint16_t crc, std::uint32_t length);
    // While on, the store acknowledges block writes and erases and keeps its contents.
    void setBlockWriteProtect(bool on);

    // Board sensors and the reference input. Every emulated board thermometer (the 300
    // family's SPI thermometer, the 500/600 family's bridge sensors) answers one board
    // temperature, 25 degrees C unless set.
    void setBoardTemperature(double celsius);
    // Readings the 300 family's SPI thermometer answers next, one per reading (-128 to
    // 127.9375 degrees C); afterwards the board temperature again.
    void scriptBoardTemperatures(std::vector<double> celsius);
    double boardTemperature() const;
    // The 300 family's supply monitor: the voltage at input `channel` (0 to 7) of its
    // converter, 0 to 3 V (channel 0 the USB 5 V rail and 1 the 5 V rail, each through a
    // 250/100 divider; channel 2 the 3.3 V rail through 115/100). Nominal rails unless set.
    void setSupplyMonitorInput(std::uint32_t channel, double volts);
    // The 300 family's signal ADC keeps the registers the host writes over its SPI port and
    // answers register reads in its readback register. While register 4 selects test
    // pattern 5 the ADC streams the checkerboard 0x5554, 0xAAA8, ... in place of the signal.
    std::uint8_t adcRegister(std::uint8_t reg) const;
    // The 300 family's lock-status bits of the first or second LO read as unlocked while
    // faulted.
    void setLockFault(bool lo1, bool lo2);
    // Board revision in the board-identity word.
    void setBoardRevision(std::uint8_t revision);
    // Family 1: the board's registers and converter board as `board` gives them, in place of
    // the configuration's (the host sees them at its next connect).
    void setBoard500(const Board500& board);
    std::optional<Board500> board500() const;
    // Frequency at the reference input that the 500/600 family's reference counter counts
    // (0: nothing connected, the count never completes).
    void setExternalReference(double hz);

    void setSignal(const TestSignal& s);
    // Family 0: the data endpoint carries the model's samples, which follow the front-end
    // state written from now on, and the supply monitor reads its voltages (null: the test
    // signal again). Give the model before connecting so it sees the whole state.
    void setSignalModel300(std::shared_ptr<SignalModel300> model);
    std::shared_ptr<SignalModel300> signalModel300() const;
    // Family 1: the data endpoint carries the 500/600 front-end model's samples and every
    // frame's status word its overrange and unlock bits (null: the test signal again). The
    // model learns the state written so far from the registers and cells.
    void setSignalModel500(std::shared_ptr<SignalModel500> model);
    std::shared_ptr<SignalModel500> signalModel500() const;
    // The family's front-end model with its defaults, given as above and returned.
    std::shared_ptr<SignalModelBase> useFamilySignalModel();
    // Family 1: the monitor converters (bases 0x2200, 0x2100 on the board; 0x2A00, 0x2B00,
    // 0x2D00 on the converter; see Monitors500) hold a 10-bit code per channel, healthy for the fitted board
    // by default (setBoard500 puts the defaults back); and the board's (0x2300) or the
    // converter's (0x2C00) temperature sensor can fail its reads.
    void setMonitor500Code(std::uint32_t base, unsigned channel, std::uint16_t code);
    std::uint16_t monitor500Code(std::uint32_t base, unsigned channel) const;
    void setSensor500ReadFailure(bool board, bool converter);
    // The reference-lock indicator; the tune voltage that follows the reference DAC.
    void setReference500Locked(bool locked);
    double referenceTuneVolts() const;
    // The VNA bridge of the 500/600 family: while the bridge-select field of its
    // tracking-generator register (0x35, bits 8 and 9) selects the reflection path (2),
    // the tone is the reference tone times this ratio (1 until set). With the paced
    // register stream a write to the bridge takes effect at the sample the sequencer runs
    // it, and the stamp cell (213) captures that sample's count into inline stamp n.
    void setReflection(std::complex<double> ratio);
    std::uint64_t framesDelivered() const;
    // Samples the stream has made: the time stamp the next frame's first sample carries.
    std::uint64_t samplesMade() const;
    // Called on the reading thread after each frame a data transfer makes, with the frame's
    // place in the transfer and the transfer's frames, while the stream holds the instrument
    // (so the hook may not call into it; hostWaiting excepted). Empty: none.
    using FrameMadeHook = std::function<void(std::size_t frame, std::size_t frames)>;
    void setFrameMadeHook(FrameMadeHook hook);
    // Whether a call other than the stream's waits for the instrument now.
    bool hostWaiting() const;
    // Moves the running counts: the next frame carries this time stamp and frame counter
    // (what the latch register takes while no frame is made).
    void setCounts(std::uint64_t sample, std::uint32_t frame);
    void setControllerLog(std::string text);
    void setPostErrors(std::vector<std::uint16_t> codes);
    void setUsb3(bool usb3);

    // --- scripted faults ---------------------------------------------------------------
    void failNextOut(int n = 1);  // next n OUT transfers fail (nothing executed)
    void failNextIn(int n = 1);  // next n IN transfers fail (the response is lost)
    void swallowNextResponse(int n = 1);  // next n commands execute but leave no response
    void queueStaleResponse();  // an old response waits in the IN endpoint
    void wrongPacketNumber(int n = 1);  // next n responses carry another packet number
    void setCommandError(std::uint16_t command, std::uint16_t error, std::uint16_t aux = 0);
    void clearCommandErrors();
    // Commands whose first payload word is firstWord answer error (e.g. one controller mode).
    void setCommandErrorFor(std::uint16_t command, std::uint16_t firstWord, std::uint16_t error);
    void setLockTimeout(std::uint16_t mask);  // wait-for-lock answers 29 with this mask; 0: locks
    // Fails the waits for lock of chosen tunes (answer 29 with `mask`): the next `count`
    // waits, or every wait of a packet whose tuned centre frequency (the scratch-pad double
    // at word 4, written before the wait) lies in [lowHz, highHz]. Cleared by
    // clearLockFailures; setLockTimeout still fails every wait.
    void failLockWaits(int count, std::uint16_t mask = 0x20);
    void failLockWaitsAt(double lowHz, double highHz, std::uint16_t mask = 0x20);
    void clearLockFailures();
    // Waits for lock the instrument ran, and how many of them failed.
    std::size_t lockWaits() const;
    std::size_t failedLockWaits() const;
    // The 500/600 family's sticky reference-clock indicator (bit 0 of the sticky lock word):
    // host reads answer `readings` in turn (true: lock was lost since the last read), then
    // `afterwards` for every later read. Unscripted, it reads 0 (locked).
    void scriptRefClockSticky(std::vector<bool> readings, bool afterwards = false);
    std::size_t refClockStickyReads() const;
    // Reads of `address` by the host answer `answers` in turn (a lock bit that sets after a
    // few polls, say); once they are used up, the register's own value.
    void scriptReads(std::uint32_t address, std::vector<std::uint16_t> answers);
    // A read-back state machine (a synthesizer's VCO state): every time the host sets bit
    // `bit` of register `startRegister`, the next of `words` appears in registers `wordRegister`
    // (low half) and `wordRegister` + 1 (high half).
    void scriptReadback(std::uint32_t startRegister, unsigned bit, std::uint32_t wordRegister,
                        std::vector<std::uint32_t> words);
    void setAuxLengthExtra(std::uint16_t extra);  // aux blocks claim this many words more than sent
    // The record of `type` that auxiliary requests asking for it carry: payload words, or
    // none (nullopt: the type is absent). Once: only the next request carries it, later
    // ones fall back to what was set before. Types never set answer records the host
    // ignores (an empty text, two-word fillers), the battery a seven-word record (external
    // power, battery at 87 %, charging).
    void setAuxRecord(std::uint16_t type, std::optional<std::vector<std::uint16_t>> payload, bool once = false);
    // The next auxiliary request answers these words from word 5 on (header words 5 and 6
    // included), whatever was asked: a malformed block.
    void setAuxRawBlock(std::vector<std::uint16_t> words);
    std::size_t auxRequests() const;

    // --- self-test faults of the 500/600 family (healthy until scripted) ----------------
    // The FPGA test register: the bits of `mask` read as in `value`, whatever was written.
    void setTestRegisterStuckBits(std::uint16_t mask, std::uint16_t value);
    // While the data-source select (bits 1 and 2 of register 0x70) is 1 the data endpoint
    // carries the FPGA's incrementing counter (the ramp) in place of the signal. A counter
    // fault makes sample `index` of the next run (counted from the first sample that run
    // delivers) read `value`.
    struct CounterFault {
        std::uint64_t index;
        std::uint16_t value;
    };
    void scriptCounterFaults(std::vector<CounterFault> faults);
    // While the signal ADC streams its checkerboard, sample `index` of every run (counted as
    // above) reads `value`, until the list is replaced (an empty one clears it).
    void scriptPatternSamples(std::vector<CounterFault> samples);
    // The next `runs` runs deliver no data (a data path that has stopped).
    void stallRuns(int runs);
    // The signal ADC's register 4 reads the bits of `mask` as in `value` (also family 0).
    void setAdcRegisterStuckBits(std::uint8_t mask, std::uint8_t value);
    // The synthesizers whose lock the self tests check. One switched off through its enable
    // bit after having been on, or powered down through its own registers (until they are
    // written again), reads unlocked in the lock-status word; a false lock makes it read
    // locked all the same. A lock fault makes it read unlocked always, and fails every lock
    // wait on its unlock bit.
    enum class Synth500 { LO1, LO2, TG };
    bool synthOff(Synth500 s) const;
    void setFalseLock(Synth500 s, bool on);
    void setSynthLockFault(Synth500 s, bool on);

    // --- GNSS receiver of the 500/600 family, behind its control, transmit and receive
    // registers -----------------------------------------------------------------------------
    // Words written to the transmit register, in order.
    std::vector<std::uint16_t> gnssTransmitted() const;
    // The words as text, two characters a word, the first from the high byte (0 ends a word).
    std::string gnssTransmittedText() const;
    void clearGnssTransmitted();
    // Words the receive register answers in turn; the receive-empty flag is set while none
    // are waiting (a read then answers 0).
    void queueGnssReceive(const std::vector<std::uint16_t>& words);
    void setGnssTransmitFull(bool full);
    // Characters carried one a frame in the frame footers (status bit 9), from the next frame.
    void setFooterGnssText(std::string text);
    // Trigger marks in the frame footers (status bit 6, the sample in the trigger index):
    // from the next frame on, every `everyFrames`-th frame carries a trigger at `sample`
    // (0 frames: none). The 300 family's 1PPS edge arrives this way, as producer event 2.
    void setTriggerMarks(std::uint32_t everyFrames, std::uint16_t sample);
    // The IF power trigger needs no set-up: with the IF power source and computation set in
    // the trigger register (0x40), a frame whose ADC samples' power (mean square over 16
    // samples) crosses the levels of 0x50..0x53 on the edge the transition bits select (up
    // through the high level after being below the low, or down through the low after being
    // above the high) carries the trigger in status bit 6 (index at 16) and, with the
    // trigger mode set, bit 7 (index at 14). Each stream start forgets the power seen.
    void setEndlessLog(bool endless);  // the controller log never ends
    void setProfileCountOverride(int count);  // 0x1200 reads this after a write (-1: real count)
    void dropAfterFrames(std::uint64_t frames);  // the device leaves the bus after that many frames
    void shortNextDataTransfer();  // next data transfer delivers one byte less
    void setRebootReturns(bool returns);  // after a reset request the device comes back (default)
    // While the stream runs, pauses in the register stream (scratch-pad word 195; on the
    // 300 family, writes of register 0 at 50 us each) hold the writes after them until that
    // much sample time has streamed, a step's frame count (scratch-pad word 233) holds them
    // for that many frames, and a new FrameDescriptor waits for a frame boundary, as the
    // instrument's sequencer does; a stop of the stream runs what is held, as the sequencer
    // does while the host is idle. On by default; off, writes take effect at once.
    void setPacedRegisterStream(bool on);
    // The controller's frame buffer, scripted: at the next new FrameDescriptor (not 65535)
    // the host writes while the stream runs, `frames` frames are taken at once, as the state
    // then is (the new descriptor over whatever was written before it), and the data
    // endpoint hands out nothing until releaseFrames(); then these come first. Each further
    // new descriptor before the release takes them anew. A stop of the stream discards
    // them, as the controller flushes its buffers.
    void holdFramesAtNextDescriptor(std::size_t frames);
    // Taken and waiting for the release.
    bool framesHeld() const;
    // Still waiting for the descriptor that takes them.
    bool frameHoldPending() const;
    // Also ends a pause.
    void releaseFrames();
    // The data endpoint hands out `frames` more frames (the transfer that reaches them ends
    // short) and then nothing until releaseFrames(), as a host link that stalls: a test can
    // act between two frames of its choosing.
    void pauseAfterFrames(std::uint64_t frames);
    // The pause has begun: nothing more is handed out until the release.
    bool framesPaused() const;
    // Data frames at the instrument's own rate (8,178 samples at 112 MHz a frame) instead of
    // as fast as they are read; off by default.
    // `speed` below 1 streams that fraction of the instrument's rate (an instrument whose
    // sample clock runs slower), for consumers that cannot keep up in a checking build.
    void setRealTimePacing(bool on, double speed = 1.0);
    void remove();  // the device leaves the bus now
    void reattach();  // and comes back

    // Observers told when the device leaves the bus (the emulated devices register here).
    using RemovalObserver = std::function<void()>;
    int addRemovalObserver(RemovalObserver o);
    void removeRemovalObserver(int id);
    // How many devices hold the instrument open now (each open one registers an observer).
    int openDevices() const;

protected:
    // Executes one request; extend by overriding (call the base for the rest).
    virtual void execute(const Request& req, Response& resp);
    virtual void writeRegister(std::uint32_t address, std::uint16_t value);
    virtual std::uint16_t readRegister(std::uint32_t address);
    virtual void programFlashPage(int type, std::uint32_t page, const std::uint16_t* words);
    virtual void eraseFlashSubSector(int type, std::uint32_t subSector);

    mutable HostFirstMutex m_;  // guards everything below
    FrameMadeHook frameMadeHook_;

private:
    void writeRegisters(const Request& req, Response& resp);
    void auxData(const Request& req, Response& resp);
    static std::vector<std::uint16_t> defaultAuxPayload(std::uint16_t type);
    void generateFrame(std::uint8_t* frame);
    // The board-identity, FPGA-version, lock and converter registers from cfg_.board500.
    void applyBoard500();
    void buildModulation();
    void removeLocked(std::vector<RemovalObserver>& toCall);
    std::uint16_t& cell(std::uint32_t address);
    // Sensor and counter models behind the registers.
    void thermometerCommand(std::uint32_t word);
    void supplyMonitorCommand(std::uint32_t word);
    void adcCommand(std::uint32_t word);
    bool adcTestPattern() const;
    bool bridgeTemperature(std::uint32_t address, std::uint16_t* value) const;
    void updateReferenceCounter();
    // Value of a cell as the host reads it (the probe cell answers for the converter).
    std::uint16_t cellValue(std::uint32_t address);

    // Self-test faults of the 500/600 family (SelfTest500Emulation.cpp).
    struct SelfTest500State {
        std::uint16_t testRegStuckMask = 0, testRegStuckValue = 0;
        std::uint8_t adcStuckMask = 0, adcStuckValue = 0;
        std::vector<CounterFault> scriptedFaults, activeFaults, patternSamples;
        std::uint64_t runStartSample = 0;
        int stallRuns = 0;
        bool stalled = false;
        std::array<bool, 3> everOn {}, switchedOff {}, poweredDown {}, falseLock {}, lockFault {};
        std::uint32_t lmxRPre = 0;
    } st500_;
    void selfTest500RunStarted();
    void selfTest500Written(std::uint32_t address, std::uint16_t value);
    void selfTest500Spi(std::uint16_t chipSelect, std::uint32_t word);
    void selfTest500SpiBlock();
    bool selfTest500Read(std::uint32_t address, std::uint16_t* value) const;
    std::uint16_t selfTest500LockWaitFailure(std::uint16_t waitMask) const;
    bool gpifCounter() const;
    std::uint16_t counterSample(std::uint64_t n) const;
    std::uint16_t patternSample(std::uint64_t n, std::uint16_t healthy) const;
    // The sample of the frame's ADC samples at which the IF power trigger fires, if it does.
    std::optional<std::uint16_t> ifPowerTrigger(const std::uint8_t* samples);
    void resetIFPowerDetector();

    InstrumentConfig cfg_;
    std::array<std::uint16_t, 0x1000> regs_ {};
    std::array<std::uint16_t, 0x1000> scratch_ {};
    // Peripheral registers 0x2000..0x27FF (battery 0x24xx, charger 0x25xx; set by tests)
    // and converter-board registers 0x2800..0x3FFF.
    std::array<std::uint16_t, 0x2000> peripheral_ {};
    std::vector<std::pair<std::uint32_t, std::uint16_t>> writeLog_;
    std::map<std::uint16_t, std::vector<std::uint32_t>> spi_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> spiBlocks_;
    std::map<std::uint16_t, std::uint32_t> spiReadback_;
    std::complex<double> reflection_ {1.0, 0.0};
    std::shared_ptr<SignalModel300> model300_;
    std::shared_ptr<SignalModel500> model500_;
    Monitors500 monitors500_;
    std::vector<std::int16_t> modelSamples_;
    double boardTemperature_ = 25.0;
    std::deque<double> scriptedTemperatures_;
    double thermometerReading_ = 25.0;  // the reading the thermometer's bytes answer
    std::array<double, 8> supplyInputs_ {2.0, 2.0, 3.3 / 1.15};
    std::uint32_t supplyChannel_ = 0;  // channel of the conversion the next word answers
    std::array<std::uint8_t, 8> adcRegs_ {};
    bool lo1LockFault_ = false, lo2LockFault_ = false;
    double externalReferenceHz_ = 0.0;
    std::uint64_t pausedUs_ = 0;
    // The sample a held write takes effect at while it is applied (else the next sample).
    static constexpr std::uint64_t kNoStampSample = ~std::uint64_t {0};
    std::uint64_t stampSample_ = kNoStampSample;
    unsigned syncMarks_ = 0;
    bool enable3V3_ = false;
    std::uint16_t mode_ = 0;
    std::vector<Request> requests_;
    std::size_t requestsCleared_ = 0;  // requests forgotten by clearRecords
    std::vector<std::uint8_t> lastOut_;
    std::deque<std::vector<std::uint16_t>> responses_;
    std::vector<std::uint16_t> lastResponse_;
    std::map<std::uint32_t, std::array<std::uint8_t, 256>> flash_[2];
    std::map<std::uint16_t, Block> blocks_;
    bool blockWriteProtect_ = false;
    bool streaming_ = false;
    bool present_ = true;
    bool realTime_ = false;
    double pacingSpeed_ = 1.0;
    std::chrono::steady_clock::time_point streamStart_ {};
    std::uint64_t streamStartFrames_ = 0;  // framesDelivered_ when streaming began
    std::uint64_t sampleIndex_ = 0;
    // One period of the modulating tone: AM gain, or the FM phase turn as cosine and sine.
    std::vector<double> modGain_, modCos_, modSin_;
    std::uint32_t frameId_ = 0;
    std::uint64_t framesDelivered_ = 0;
    std::size_t logPos_ = 0;
    std::size_t capturePos_ = 0;

    int failOut_ = 0, failIn_ = 0, swallow_ = 0, wrongPkt_ = 0;
    std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> commandErrors_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint16_t> commandWordErrors_;
    std::uint16_t lockTimeoutMask_ = 0;
    int lockFailCount_ = 0;
    std::uint16_t lockFailCountMask_ = 0;
    struct LockFailRange {
        double low, high;
        std::uint16_t mask;
    };
    std::vector<LockFailRange> lockFailRanges_;
    std::size_t lockWaits_ = 0, failedLockWaits_ = 0;
    std::uint16_t lockWaitOutcome();  // 0: locked, else the failure mask
    std::deque<bool> refSticky_;
    bool refStickyAfter_ = false;
    bool refStickyScripted_ = false;
    std::size_t refStickyReads_ = 0;
    std::map<std::uint32_t, std::deque<std::uint16_t>> scriptedReads_;
    struct ReadbackScript {
        std::uint32_t startRegister;
        unsigned bit;
        std::uint32_t wordRegister;
        std::deque<std::uint32_t> words;
    };
    std::vector<ReadbackScript> readbackScripts_;
    std::uint16_t wireRead(std::uint32_t address);
    std::uint16_t auxExtra_ = 0;
    struct AuxScript {
        std::optional<std::vector<std::uint16_t>> payload;
        std::optional<std::optional<std::vector<std::uint16_t>>> once;
    };
    std::map<std::uint16_t, AuxScript> auxRecords_;
    std::optional<std::vector<std::uint16_t>> auxRaw_;
    std::size_t auxRequests_ = 0;
    std::vector<std::uint16_t> gnssTx_;
    std::deque<std::uint16_t> gnssRx_;
    bool gnssTxFull_ = false;
    std::string footerGnss_;
    std::size_t footerGnssPos_ = 0;
    std::uint32_t triggerEvery_ = 0;
    std::uint16_t triggerSample_ = 0;
    std::uint64_t triggerFrames_ = 0;  // frames since the marks were set
    // IF power detector: the squares of the last samples it averages, and on which side of
    // the two levels the power last was (0 neither yet, -1 below the low, 1 above the high).
    std::array<double, 16> ifPowerSquares_ {};
    std::size_t ifPowerPos_ = 0;
    std::size_t ifPowerFilled_ = 0;
    double ifPowerSum_ = 0.0;
    int ifPowerSide_ = 0;
    bool endlessLog_ = false;
    int profileCountOverride_ = -1;
    std::uint64_t dropAfter_ = UINT64_MAX;
    bool shortNext_ = false;
    bool rebootReturns_ = true;
    bool pacedRegisters_ = true;
    std::uint64_t releaseAt_ = 0;  // sample index from which held writes may run
    struct HeldWrite {
        std::uint64_t release;
        std::uint32_t address;
        std::uint16_t value;
    };
    std::deque<HeldWrite> held_;
    std::size_t holdAtDescriptor_ = 0;  // frames the next new descriptor takes
    std::size_t holdCount_ = 0;
    std::deque<std::vector<std::uint8_t>> heldFrames_;
    bool holdingFrames_ = false;
    std::uint64_t pauseAt_ = 0;  // frames delivered at which the pause begins (0: none)
    void takeHeldFrames();
    void discardHeldFrames();
    bool pausedLocked() const;  // under m_
    bool dataDueLocked(std::size_t length) const;  // under m_
    void applyDueWrites();
    void flushHeldWrites();
    int nextObserver_ = 1;
    std::map<int, RemovalObserver> observers_;
};

// The emulated bus: the instruments that a device of this back end can open, in index order.
class EmulatedBus : public kvx::usb::Backend {
public:
    const char* name() const override { return "emulator"; }
    std::unique_ptr<kvx::usb::Device> createDevice() override;
    std::unique_ptr<kvx::usb::BootloaderEnumerator> createBootloaderEnumerator() override;

    std::shared_ptr<EmulatedInstrument> add(InstrumentConfig config = {});
    void add(std::shared_ptr<EmulatedInstrument> instrument);
    // Instruments currently on the bus, in index order.
    std::vector<std::shared_ptr<EmulatedInstrument>> present() const;
    void setBootloaders(int n);
    int bootloaders() const;

private:
    mutable std::mutex m_;
    std::vector<std::shared_ptr<EmulatedInstrument>> instruments_;
    int bootloaders_ = 0;
};

// Creates a bus with one instrument and installs it as the USB back end for the guard's
// lifetime.
class ScopedEmulator {
public:
    explicit ScopedEmulator(InstrumentConfig config = {});
    ~ScopedEmulator();
    ScopedEmulator(const ScopedEmulator&) = delete;
    ScopedEmulator& operator=(const ScopedEmulator&) = delete;

    EmulatedInstrument& instrument() { return *instrument_; }
    std::shared_ptr<EmulatedInstrument> instrumentPtr() { return instrument_; }
    EmulatedBus& bus() { return *bus_; }

private:
    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<EmulatedInstrument> instrument_;
    std::shared_ptr<kvx::usb::Backend> previous_;
};

// CRCs the firmware checks, computed independently of the host library.
std::uint16_t crc16Arc(const std::uint8_t* data, std::size_t n);
std::uint16_t flashPageCrc(const std::uint8_t* page256);

}  // namespace kvx::emu
