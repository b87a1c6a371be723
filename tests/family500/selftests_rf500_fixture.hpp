#pragma once
// The RF path and converter self tests of the 500/600 family through the C exports: one
// test's outcome as the export and EST_QueryStatus answer it, and the emulated instrument
// with the family's front-end model on its data endpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "common/control_registers.hpp"
#include "common/rfcontrol_base.hpp"
#include "emulator/Monitors500.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "platform/settings.hpp"
#include "tests/family500/emulated500_fixture.hpp"
#include "tests/support/log_text.hpp"

namespace kvx::family500test {

struct Outcome {
    ReturnStatus answer = noError;
    std::int32_t status = -1;
    std::string text;
};

inline Outcome run(std::uint32_t id)
{
    Outcome o;
    o.answer = EST_RunTest(id, &o.status);
    char text[EST_STATUS_TEXT_CAPACITY] = {};
    std::int32_t queried = -1;
    EXPECT_EQ(EST_QueryStatus(id, &queried, text), noError);
    EXPECT_EQ(queried, o.status);
    o.text = text;
    return o;
}

using kvx::test::logCount;

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

inline double limit(std::uint32_t id, std::uint32_t index)
{
    double v = 0.0;
    EXPECT_EQ(EST_GetTestLimit(id, index, &v), noError);
    return v;
}

class RFSelfTests500 : public Emulated500 {
protected:
    RFSelfTests500() { signalModel_ = true; }
};

}  // namespace kvx::family500test
