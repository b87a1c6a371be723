// Device search, device entries and the firmware folder.
#include "plugin.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace kvx::sdrtap {

namespace {

// Guards g_types, which can be replaced while a search is running.
std::mutex g_typesMutex;
std::vector<std::string> g_types = {"b200", "usrp2"};

// Appends one fixed rate, and silently drops it once the entry holds eight. Order matters:
// edgeMargin takes the first match, and describeDevice looks at the first and the last rate. A bw
// of 0 leaves the bandwidth free.
void addRate(DeviceEntry& e, uint32_t mask, uint64_t rate, uint64_t bw, uint64_t margin)
{
    if (e.rateCount >= 8)
        return;
    RateEntry& r = e.rates[e.rateCount++];
    r = RateEntry {};
    r.modeMask = mask;
    r.lowestRate = rate;
    r.highestRate = rate;
    r.fixedBandwidth = bw;
    r.edgeMargin = margin;
}

void addBlockLengths(DeviceEntry& e)
{
    const uint32_t lengths[4] = {65536, 131072, 262144, 524288};
    e.blockLengthCount = 4;
    for (int i = 0; i < 4; ++i)
        e.blockLengths[i] = BlockLengthEntry {3, lengths[i], lengths[i]};
}

void addAntennaOption(DeviceEntry& e)
{
    DeviceOption& o = e.options[0];
    o = DeviceOption {};
    putText(&o, 0, sizeof o.text, kAntennaOption);
    o.kind = 257;
    o.defaultValue = 0;
    e.optionCount = 1;
}

// Serial numbers and types come from the radios' answers: keep them to plain characters,
// since they end up inside device arguments.
bool plainToken(const std::string& s)
{
    // 63 characters plus a terminator fit the 64-byte netSerial field, so the duplicate check in
    // searchThread compares whole serials.
    if (s.empty() || s.size() > 63)
        return false;
    // A comma or equals sign would split or extend the "type=...,serial=..." text. The cast is
    // needed because std::isalnum is undefined for negative char values.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// Adds the tail whole or not at all, counting one byte for the terminator. The 20-character
// fallback mark fits a 128-byte field behind at most 107 characters.
std::string appendWhileRoom(const std::string& base, const std::string& tail, size_t room)
{
    if (base.size() + tail.size() + 1 <= room)
        return base + tail;
    return base;
}

}  // namespace

void setSearchTypes(std::vector<std::string> types)
{
    std::lock_guard<std::mutex> lock(g_typesMutex);
    g_types = std::move(types);
}

// Returns a copy, so a search walks its own list without holding the lock.
std::vector<std::string> searchTypes()
{
    std::lock_guard<std::mutex> lock(g_typesMutex);
    return g_types;
}

// Accepts an IPv4 or IPv6 literal or a host name; null and empty text are refused. No more than
// 256 bytes are read, so text without a terminator is not followed further, and the limit of 253
// is the longest DNS name.
bool validHostText(const char* address)
{
    if (address == nullptr)
        return false;
    const size_t len = strnlen(address, 256);
    if (len == 0 || len > 253)
        return false;
    const std::string a(address, len);
    in_addr v4 {};
    in6_addr v6 {};
    // Literals are tried first because the colons of IPv6 would fail the label check below.
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1 || inet_pton(AF_INET6, a.c_str(), &v6) == 1)
        return true;
    // Host name: dot-separated labels of letters, digits and inner hyphens.
    size_t start = 0;
    // The <= gives a trailing dot one more, empty label, so "radio." is refused. For "radio" start
    // ends at 6, past the size of 5, and the loop stops.
    while (start <= a.size()) {
        size_t end = a.find('.', start);
        if (end == std::string::npos)
            end = a.size();
        const std::string label = a.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                return false;
        start = end + 1;
    }
    return true;
}

// ---------------------------------------------------------------- helper threads

namespace {
// A running helper and the flag it raises as its last action. The flag is shared, so it stays
// valid for the thread even if the record is gone first, as after the detach in joinHelpers.
struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};
std::mutex g_helperMutex;
std::vector<Helper> g_helpers;
}  // namespace

// Runs fn on its own thread, or fallback on the caller's thread if none could be started. Each
// call also clears away helpers that have finished, so the list does not grow without end. fn must
// not throw, since an exception leaving a std::thread ends the process.
void startHelper(std::function<void()> fn, std::function<void()> fallback)
{
    std::vector<Helper> finished;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(g_helperMutex);
        // Finished helpers are only collected here and joined after the lock is released. Their
        // flag is already set, so those joins are short.
        for (auto it = g_helpers.begin(); it != g_helpers.end();) {
            if (it->finished->load()) {
                finished.push_back(std::move(*it));
                it = g_helpers.erase(it);
            } else {
                ++it;
            }
        }
        try {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            std::thread t([fn, flag] {
                fn();
                flag->store(true);
            });
            g_helpers.push_back(Helper {std::move(t), flag});
            started = true;
        } catch (const std::exception&) {
            started = false;
        }
    }
    for (Helper& h : finished)
        h.thread.join();
    // Runs without the lock, so fallback may itself call startHelper.
    if (!started)
        fallback();
}

// Waits for the helpers known at this moment. The list is swapped out first because a helper may
// need g_helperMutex to start another one, and joining under the lock would then deadlock.
void joinHelpers()
{
    std::vector<Helper> all;
    {
        std::lock_guard<std::mutex> lock(g_helperMutex);
        all.swap(g_helpers);
    }
    for (Helper& h : all) {
        // A thread cannot join itself, so when a helper makes this call its own record is
        // detached.
        if (h.thread.get_id() == std::this_thread::get_id())
            h.thread.detach();
        else
            h.thread.join();
    }
}

// ---------------------------------------------------------------- firmware folder

namespace {
// Guards the three values below. g_localFolder is worked out once; g_remembered keeps the last
// directory that came from the environment rather than from this code.
std::mutex g_fwMutex;
bool g_fwFirst = true;
std::string g_localFolder;
std::string g_remembered;

// Asks the dynamic loader which file holds a function of this library, which gives the plug-in's
// own path and not that of the host program. Empty on failure.
std::string pluginDirectory()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&setupFirmwareFolder), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(info.dli_fname, ec);
        if (!ec)
            return p.parent_path().string();
    }
    return {};
}

bool isDirectory(const std::string& p)
{
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    std::error_code ec;
    return !p.empty() && std::filesystem::is_directory(p, ec);
}

void setImagesDir(const std::string& value)
{
    // setenv can race with getenv on other threads, so an unchanged value is not written again.
    const char* now = std::getenv("UHD_IMAGES_DIR");
    if (now != nullptr && value == now)
        return;  // no needless environment writes
    setenv("UHD_IMAGES_DIR", value.c_str(), 1);
}
}  // namespace

// Points UHD_IMAGES_DIR at the images beside the plug-in if that folder exists, otherwise at the
// directory remembered from the environment. It runs before every search, so a folder added or
// removed in between is noticed.
void setupFirmwareFolder()
{
    std::lock_guard<std::mutex> lock(g_fwMutex);
    const char* env = std::getenv("UHD_IMAGES_DIR");
    if (g_fwFirst) {
        g_fwFirst = false;
        // Images beside the plug-in itself, never relative to the working directory.
        const std::string dir = pluginDirectory();
        if (!dir.empty())
            g_localFolder = dir + "/Ettus/images";
        // An emptied path fails isDirectory, so an overlong one falls through to the remembered
        // directory.
        if (g_localFolder.size() > 259)
            g_localFolder.clear();
        if (env != nullptr)
            g_remembered = env;
    }
    // The variable may hold the local folder because an earlier call put it there. Skipping that
    // value keeps the user's own directory, which can then be restored if the local folder
    // disappears.
    if (env != nullptr && std::strlen(env) >= 2 && g_localFolder != env)
        g_remembered = env;
    if (isDirectory(g_localFolder)) {
        setImagesDir(g_localFolder);
        console("Use local firmware directory.\n<%s>\n", g_localFolder.c_str());
        return;
    }
    console("No local firmware directory found.\n<%s>\n", g_localFolder.c_str());
    if (!g_remembered.empty()) {
        // If the remembered directory is gone, the variable stays as it is.
        if (isDirectory(g_remembered))
            setImagesDir(g_remembered);
        else
            console("<UHD_IMAGES_DIR>  directory not found\n<%s>\n", g_remembered.c_str());
    } else {
        console("<UHD_IMAGES_DIR> not set.\n");
    }
}

// ---------------------------------------------------------------- entries

void fillNetworkPlaceholder(uint32_t index, DeviceEntry& e)
{
    // Clears the whole record, since describeDevice also calls this on an entry it has already
    // partly filled.
    e = DeviceEntry {};
    e.version = 6;
    e.index = index;
    e.word8 = 4;
    e.kind = SDRTAP_KIND_NET_PLACEHOLDER;
    // Shown numbers start at 1: index 0 reads "1: Ettus IP".
    putText(&e, offsetof(DeviceEntry, displayName), 128, std::to_string(index + 1) + ": Ettus IP");
    // Bits 0, 15 and 16, the same ones describeDevice sets for a real device in the first four
    // places.
    e.flags = 0x18001;
    e.word788 = 1;
    e.rxChannels = 1;
    e.spanCount = 0;
    e.word800 = 128;
    e.word808 = 1;
    e.freqMin = 10000000;
    e.freqMax = 6000000000ull;
    e.freqStep = 1;
    e.word840 = 0x8000000000000000ull;
    e.gainMin = 0;
    e.gainMax = 38;
    e.gainStep = 1;
    addBlockLengths(e);
    addRate(e, 3, 250000, 100000, 10000);
    addRate(e, 3, 1000000, 0, 100000);
    addRate(e, 3, 2500000, 0, 200000);
    addRate(e, 3, 6250000, 0, 500000);
    addResampledRate(e);
    addAntennaOption(e);
}

// Opens the radio at address and fills e from what it reports. Any failure returns false: the
// first four places then hold a fresh placeholder, while a later entry may be left half filled and
// is for the caller to clear, as searchThread does. This function gives up its hold on the radio
// when it returns.
bool describeDevice(uint32_t index, const std::string& address, bool network, DeviceEntry& e)
{
    try {
        if (address.empty())
            throw std::runtime_error("Empty address");
        std::shared_ptr<IRadio> radio = radioBackend()->open(address);
        if (!radio)
            throw std::runtime_error("No device found");
        // Serial and board id are required because the entry is labelled and recognised by them; a
        // missing name only changes the text.
        const std::map<std::string, std::string> info = radio->rxInfo(0);
        if (!info.count("mboard_serial") || !info.count("mboard_id"))
            throw std::runtime_error("No mainboard parameter");
        const std::string serial = info.at("mboard_serial");
        const std::string ident = info.at("mboard_id");
        const std::string name = info.count("mboard_name") ? info.at("mboard_name") : "No name";

        e = DeviceEntry {};
        e.version = 6;
        e.index = index;
        e.word8 = 4;
        e.kind = network ? SDRTAP_KIND_NET : SDRTAP_KIND_USB;
        e.flags = 1;
        e.word788 = 1;

        // A slot has four channel states, so further channels are not offered.
        const size_t channels = std::min<size_t>(radio->rxChannelCount(), 4);
        if (channels == 0)
            throw std::runtime_error("No RX channel");
        e.rxChannels = static_cast<uint32_t>(channels);
        if (channels > 1)
            e.flags |= 1u << 7;
        if (index < 4)
            e.flags |= (1u << 15) | (1u << 16);
        e.word800 = 128;

        if (!network) {
            putText(&e, offsetof(DeviceEntry, displayName), 256, "Ettus USB <" + ident + ">");
            putText(&e, offsetof(DeviceEntry, address), 256, std::to_string(index + 1) + ": Ettus USB <" + name + ">");
            putText(&e, offsetof(DeviceEntry, usbSerial), 256, serial);
        } else {
            // Takes everything after the first equals sign, so "addr=radio1" shows as "radio1".
            // Text without one shows the serial instead.
            const size_t eq = address.find('=');
            const std::string a = eq == std::string::npos ? serial : address.substr(eq + 1);
            const std::string display = name.empty()
                ? std::to_string(index + 1) + ": Ettus IP <" + a + ">"
                : std::to_string(index + 1) + ": Ettus IP <" + name + ":" + a + ">";
            putText(&e, offsetof(DeviceEntry, displayName), 128, display);
            putText(&e, offsetof(DeviceEntry, address), 48, a);
            putText(&e, offsetof(DeviceEntry, netSerial), 64, serial);
            putText(&e, offsetof(DeviceEntry, vendor), 64, "Ettus");
        }
        addBlockLengths(e);

        // Read from channel 0 and taken to describe the whole device.
        ChannelCaps caps;
        caps.antennas = radio->rxAntennas(0);
        caps.clockSources = radio->clockSources(0);
        caps.freq = radio->rxFrontendFreqRange(0);
        caps.rates = radio->rxRates(0);
        caps.gain = radio->rxGainRange(0);
        caps.bandwidth = radio->rxBandwidthRange(0);

        // With several channels on one oscillator, offer a choice of spans: the top rate, then
        // half and a quarter of the widest bandwidth, none below 15 MHz. A top rate of 61.44 MHz
        // and a bandwidth of 56 MHz give 61.44, 28 and 15 MHz, since a quarter would be only 14.
        if (channels > 1) {
            constexpr uint64_t k15 = 15000000;
            uint64_t T = caps.rates.empty() ? 16000000 : static_cast<uint64_t>(rangesStop(caps.rates));
            T = std::max(T, k15);
            double B = 0;
            for (const Range& r : caps.bandwidth)
                if (r.stop > 0)
                    B = std::max(B, r.stop);
            const uint64_t b = static_cast<uint64_t>(B);
            const uint64_t B2 = std::max<uint64_t>(b / 2, k15);
            const uint64_t B4 = std::max<uint64_t>(b / 4, k15);
            uint64_t v[3] = {T, B2, B4};
            // Descending order puts equal values side by side, so comparing with the last stored
            // span is enough to drop repeats.
            std::sort(v, v + 3, std::greater<uint64_t>());
            for (uint64_t x : v)
                if (e.spanCount == 0 || e.spans[e.spanCount - 1] != x)
                    e.spans[e.spanCount++] = x;
            if (B4 != k15)
                e.spans[e.spanCount++] = k15;
        }

        e.word808 = 1;
        // Clamped first, since converting a negative double to an unsigned type is undefined.
        e.freqMin = static_cast<uint64_t>(std::max(0.0, rangesStart(caps.freq)));
        e.freqMax = static_cast<uint64_t>(std::max(0.0, rangesStop(caps.freq)));
        e.freqStep = caps.freq.empty() ? 1 : static_cast<uint64_t>(std::max(0.0, caps.freq.front().step));
        // A step below 1 Hz is cut to 0 by the conversion and becomes 1 here. The gain step gets
        // the same treatment, so 0.5 dB becomes 1.
        if (e.freqStep == 0)
            e.freqStep = 1;
        e.word840 = 0x8000000000000000ull;
        e.gainMin = static_cast<int64_t>(rangesStart(caps.gain));
        e.gainMax = static_cast<int64_t>(rangesStop(caps.gain));
        e.gainStep = caps.gain.empty() ? 1 : static_cast<int64_t>(caps.gain.front().step);
        if (e.gainStep < 1)
            e.gainStep = 1;

        // Counts exact single rates only, as tuneStep does before it sets one.
        auto offers = [&](double r) {
            for (const Range& x : caps.rates)
                if (x.start == r && x.stop == r)
                    return true;
            return false;
        };
        // Picks one base rate, first match wins. 200000 is considered for single-channel radios
        // only, and 640000 or 1000000 only for single-channel network ones, so a two-channel radio
        // with 200000 and 250000 gets 250000.
        if (offers(288000))
            addRate(e, 3, 288000, 100000, 10000);
        else if (channels == 1 && offers(200000))
            addRate(e, 3, 200000, 100000, 10000);
        else if (offers(250000))
            addRate(e, 3, 250000, 100000, 10000);
        else if (network && channels == 1) {
            if (offers(640000))
                addRate(e, 3, 640000, 0, 75000);
            else if (offers(1000000))
                addRate(e, 3, 1000000, 0, 100000);
        }
        // None of the preferred rates exists, so one is listed anyway and the name says so. From
        // here on rateCount is at least 1, which the accesses to the first and last rate below
        // depend on.
        if (e.rateCount == 0) {
            if (offers(128000))
                addRate(e, 3, 128000, 100000, 10000);
            else
                addRate(e, 3, offers(200000) ? 200000 : 288000, 100000, 10000);
            // The numbered name sits in displayName for network devices but in address for USB
            // ones, and the two fields differ in size.
            const size_t off = network ? offsetof(DeviceEntry, displayName) : offsetof(DeviceEntry, address);
            const size_t room = network ? 128 : 256;
            const std::string cur = getText(reinterpret_cast<const char*>(&e) + off, room);
            putText(&e, off, room, appendWhileRoom(cur, " (!! SR fallback !!)", room));
        }
        // Adds at most one wider rate. The last test keeps 1000000 from being listed twice when it
        // already serves as the base rate.
        if (offers(2000000))
            addRate(e, 3, 2000000, 0, 400000);
        else if (offers(2500000))
            addRate(e, 3, 2500000, 0, 400000);
        else if (offers(1000000) && e.rates[e.rateCount - 1].lowestRate != 1000000)
            addRate(e, 3, 1000000, 0, 100000);
        // No resampled entry is needed when the base rate is already the host's.
        if (e.rates[0].lowestRate != kHostRate)
            addResampledRate(e);

        const auto has = [&](const char* a) {
            return std::find(caps.antennas.begin(), caps.antennas.end(), a) != caps.antennas.end();
        };
        // The option makes sense only where there are two ports to choose between.
        if (has("TX/RX") && has("RX2"))
            addAntennaOption(e);
        return true;
    } catch (...) {
        if (index < 4)
            fillNetworkPlaceholder(index, e);
        return false;
    }
}

// Builds a complete device list in private and then publishes it in one update, so readers go from
// the old list to the new one without seeing a partial result. searchSerial makes overlapping
// searches run one after another. With the host disabled, nothing is searched, changed or
// notified.
void searchThread()
{
    if (!hostEnabled())
        return;
    PluginState& p = plugin();
    {
        std::lock_guard<std::mutex> serial(p.searchSerial);
        setupFirmwareFolder();
        auto list = std::make_unique<DeviceListRecord>();
        list->version = 1;
        // Places 0 to 3 are always network placeholders, which leaves 4 to 7 for the devices
        // found.
        for (uint32_t i = 0; i < 4; ++i)
            fillNetworkPlaceholder(i, list->entries[i]);
        list->count = 4;
        for (const std::string& type : searchTypes()) {
            if (list->count >= 8)
                break;
            // One try per type: if a type fails, the devices already listed stay and the next type
            // is still searched.
            try {
                const std::vector<DeviceArgs> found = radioBackend()->find(DeviceArgs {{"type", type}});
                const size_t n = std::min<size_t>(found.size(), 8 - list->count);
                console("Search: For <%s>, Found: %d\n", type.c_str(), static_cast<int>(n));
                for (size_t i = 0; i < n && list->count < 8; ++i) {
                    const DeviceArgs& a = found[i];
                    const bool hasAddr = a.count("addr") != 0;
                    console(hasAddr ? "IP:\n<%s>\n" : "USB:\n<%s>\n", argsPrintable(a).c_str());
                    if (!a.count("serial") || !a.count("type")) {
                        console("No >serial< or >type< information\n");
                        continue;
                    }
                    const std::string& serial = a.at("serial");
                    if (!plainToken(serial) || !plainToken(a.at("type")) ||
                        (hasAddr && !validHostText(a.at("addr").c_str()))) {
                        console("Search: Unusable address <%s>\n", argsToString(a).c_str());
                        continue;
                    }
                    // This text is what opens the radio. A network device goes by its address; a
                    // USB one needs type and serial to single it out.
                    const std::string text =
                        hasAddr ? "addr=" + a.at("addr") : "type=" + a.at("type") + ",serial=" + serial;
                    bool dup = false;
                    // A radio that answers to two types is listed once, at its first place. The
                    // comparison starts at 4 because placeholders carry no serial.
                    for (uint32_t k = 4; k < list->count; ++k) {
                        const DeviceEntry& e = list->entries[k];
                        const std::string have =
                            e.kind == SDRTAP_KIND_NET ? getText(e.netSerial, 64) : getText(e.usbSerial, 256);
                        if (have == serial) {
                            console("Search: <%s> already at %u\n", serial.c_str(), k + 1);
                            dup = true;
                            break;
                        }
                    }
                    if (dup)
                        continue;
                    // The entry is filled in place and counted only on success. After a failure it
                    // is wiped, so the next device can use the same place without leftovers.
                    if (describeDevice(list->count, text, hasAddr, list->entries[list->count]))
                        ++list->count;
                    else
                        list->entries[list->count] = DeviceEntry {};
                }
            } catch (const std::exception& ex) {
                console("Search: Failed <%s>\n", ex.what());
            }
        }
        updateList([&](DeviceListRecord& l) { l = *list; });
    }
    // Called after searchSerial is released, so anything it sets off can start a new search
    // without waiting for this one.
    notifyList();
}

}  // namespace kvx::sdrtap
