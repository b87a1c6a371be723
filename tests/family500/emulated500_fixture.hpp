#pragma once
// An emulated 500/600-family instrument reached through the C exports: board revision 11
// (unless a test chooses another) without a converter, connected by the test. Files go
// into and come out of its system flash through the flash exports, as a factory tool
// would move them; reconnect() shows them to a new connection. The connection is closed
// after each test. A derived fixture can put the family's front-end model on the data
// endpoint (signalModel_ in its constructor): IQ then follows the gain stages and internal
// sources the host sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel500.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_api.h"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/StringConversions.hpp"

namespace kvx::family500test {

class Emulated500 : public ::testing::Test {
protected:
    using FileBytes = std::vector<std::uint8_t>;

    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = model_;
        cfg.serial = "B0C0500";
        kvx::emu::Board500 board;
        board.revision = boardRevision_;
        board.converter = converter_;
        if (converter_ != kvx::emu::Board500::Converter::None)
            board.converterRevision = converter_ == kvx::emu::Board500::Converter::GHz18 ? 1 : 2;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        if (signalModel_) {
            frontEnd_ = std::make_shared<kvx::emu::SignalModel500>();
            emu_->instrument().setSignalModel500(frontEnd_);
            // The model makes every sample: a stream at a tenth of the instrument's rate
            // keeps it from outrunning the acquisitions in a checking build.
            emu_->instrument().setRealTimePacing(true, 0.1);
        }
    }
    void TearDown() override
    {
        DEVICE_Disconnect();
        emu_.reset();
    }
    // Connects; a new instrument's system flash holds no file system yet and is formatted
    // at its first connection, after which it keeps its files across connections.
    void connect()
    {
        ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError);
        bool exists = false;
        if (ExistFlashFile(0, "unnamed.bin", &exists) == errorFlashFileSystemNotMounted) {
            ASSERT_EQ(MountFlash(0, true), noError);
        }
    }
    // What a later connection sees of the files put into the flash.
    void reconnect()
    {
        DEVICE_Disconnect();
        connect();
    }
    kvx::emu::EmulatedInstrument& emu() { return emu_->instrument(); }
    // The front-end model (only with signalModel_ set).
    kvx::emu::SignalModel500& frontEnd() { return *frontEnd_; }
    KVX_API::cDataManager& dataManager() { return *KVX_API::cDataManager::Instance(); }
    KVX500_API::cHW500& hw() { return dynamic_cast<KVX500_API::cHW500&>(*dataManager().GetHW()); }

    // The bus around the first run started from bus event `from` on: the events before its
    // Run command and those between it and the next Stop (found false without a run).
    struct RunOnBus {
        bool found = false;
        std::vector<kvx::emu::BusEvent> before, during;
        // The last frame descriptor written before the run (0: none).
        std::uint16_t descriptor = 0;
    };
    RunOnBus runOnBus(std::size_t from)
    {
        const std::vector<kvx::emu::BusEvent> bus = emu().busLog();
        RunOnBus out;
        for (std::size_t i = from; i < bus.size(); ++i) {
            const kvx::emu::BusEvent& e = bus[i];
            if (!out.found && e.command == 1) {
                out.found = true;
            } else if (out.found && e.command == 2) {
                break;
            } else {
                (out.found ? out.during : out.before).push_back(e);
                if (!out.found && e.isWrite() && e.address == kvx::emu::kRegFrameDescriptor)
                    out.descriptor = e.value;
            }
        }
        return out;
    }

    // Puts bytes into the connected instrument's system flash under a flash name.
    ReturnStatus putFlashFile(const std::string& name, const FileBytes& bytes)
    {
        const std::filesystem::path disk = root_.path() / ("put_" + name);
        std::ofstream(disk, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return AddFlashFile(0, string2wstring(disk.string()).c_str(), name.c_str(), true);
    }
    // A file of the connected instrument's system flash (empty, with the code, when missing).
    FileBytes takeFlashFile(const std::string& name, ReturnStatus* status = nullptr)
    {
        const std::filesystem::path disk = root_.path() / ("taken_" + name);
        const ReturnStatus st = RetrieveFlashFile(0, string2wstring(disk.string()).c_str(), name.c_str());
        if (status != nullptr)
            *status = st;
        if (st != noError)
            return {};
        std::ifstream in(disk, std::ios::binary);
        return FileBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A derived fixture's constructor may change these.
    std::uint8_t boardRevision_ = 11;
    std::string model_ = "KVX518A";
    kvx::emu::Board500::Converter converter_ = kvx::emu::Board500::Converter::None;
    bool signalModel_ = false;
    std::shared_ptr<kvx::emu::SignalModel500> frontEnd_;
    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

}  // namespace kvx::family500test
