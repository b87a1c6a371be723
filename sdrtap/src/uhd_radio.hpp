#pragma once
// The UHD adapter: IRadioBackend over UHD's discovery and multi-radio objects, and the
// conversions between UHD's value types and ours.
#include "radio.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/device_addr.hpp>
#include <uhd/types/metadata.hpp>
#include <uhd/types/ranges.hpp>
#include <uhd/types/stream_cmd.hpp>
#include <uhd/types/tune_request.hpp>

namespace kvx::sdrtap {

RangeList fromUhd(const uhd::meta_range_t& r);
DeviceArgs fromUhd(const uhd::device_addr_t& a);
RxMetadata fromUhd(const uhd::rx_metadata_t& md);
uhd::device_addr_t toUhd(const DeviceArgs& a);
uhd::stream_cmd_t toUhd(const StreamCommand& c);
uhd::tune_request_t toUhd(const TuneRequest& t);
uhd::stream_args_t toUhd(const StreamArgs& a);

std::shared_ptr<IRadioBackend> makeUhdBackend();

// While on, the UHD backend refuses every search and open whose address is not a loopback
// literal (127.0.0.0/8 or ::1): a search without an address broadcasts, and so does opening
// a radio by serial number alone. Tests turn it on.
void setUhdLoopbackOnly(bool on);
bool uhdLoopbackOnly();
bool isLoopbackLiteral(const std::string& host);

}  // namespace kvx::sdrtap
