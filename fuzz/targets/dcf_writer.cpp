// The configuration writer's reading of a DCF, driven through a whole write into a device on the
// library's in-process test bus that takes every SDO download. Input: a flags byte (bit 0: the
// device's PDOs are valid at first; bits 1-3: the mapping count it holds), a node id for the NCF
// extraction (1 byte), then the DCF's bytes.
// What a user expects: the DCF reads as its format says; the write ends, once, with success or with
// the objects that failed named: every count, index or code present but unusable and every value
// that does not convert by its type, read here by the writer's rules; it writes every value the file
// gives a writable sub-object it lists, and nothing else but the switching of the PDOs it changes,
// never an object the file marks read-only or excluded. And the part of an NCF for one node is the
// lines after its header up to the next.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <drennic/drennic.h>
#include <platform/utf16.h>

#include "config_writer.h"
#include "fuzz_files.h"
#include "testbus.h"

namespace {

using namespace drennic;
using ostrel::fuzz::digitsIn;
using ostrel::fuzz::scratch;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kNode = 5;
constexpr auto kWriteBound = std::chrono::seconds(60);  // the device answers at once; a write of a
                                                        // few hundred objects takes well under this

bool isPdoCommunication(uint32_t index) { return (index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF); }
bool isPdoMapping(uint32_t index) { return (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF); }

[[gnu::format(printf, 1, 2)]] std::string format(const char* f, ...) {
    char text[1000];  // the writer's messages are as long at most
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

uint32_t u32(const Bytes& b) { return b.size() == 4 ? b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24 : 0; }

// A device that takes every download (expedited or segmented) and answers uploads of what it
// holds, of up to 4 bytes; the COB-IDs and mapping counts of PDOs it holds from the start.
class Device {
public:
    struct Download {
        uint16_t index;
        uint8_t sub;
        Bytes data;
        Bytes before;  // what the device held there
    };

    void reset(bool pdosValid, uint8_t mappingCount) {
        std::lock_guard lock(mutex_);
        store_.clear();
        downloads_.clear();
        segment_.reset();
        pdosValid_ = pdosValid;
        mappingCount_ = mappingCount;
    }
    std::vector<Download> downloads() const {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    Bytes initial(uint16_t index, uint8_t sub) const {
        if (isPdoCommunication(index) && sub == 1) {
            const uint32_t cobId = (pdosValid_ ? 0u : 0x80000000u) | (0x180u + kNode);
            return {static_cast<uint8_t>(cobId), static_cast<uint8_t>(cobId >> 8), static_cast<uint8_t>(cobId >> 16),
                    static_cast<uint8_t>(cobId >> 24)};
        }
        if (isPdoMapping(index) && sub == 0) return {mappingCount_};
        return {};
    }

    // The answer to a frame the library sent, if it is an SDO request to this device.
    std::optional<CANFrame> answer(const CANFrame& f) {
        if (f.id != 0x600u + kNode || f.length != 8) return std::nullopt;
        std::lock_guard lock(mutex_);
        const uint8_t cmd = f.data[0];
        const auto index = static_cast<uint16_t>(f.data[1] | f.data[2] << 8);
        const uint8_t sub = f.data[3];
        switch (cmd >> 5) {
        case 1:  // initiate download
            if ((cmd & 2) != 0) {
                const std::size_t size = (cmd & 1) != 0 ? 4 - ((cmd >> 2) & 3) : 4;
                take(index, sub, Bytes(f.data + 4, f.data + 4 + size));
            } else {
                segment_ = Segment{index, sub, {}, 0};
            }
            return reply({0x60, f.data[1], f.data[2], f.data[3], 0, 0, 0, 0});
        case 0: {  // download segment
            if (!segment_) return abort(f, 0x05040001);
            const uint8_t toggle = (cmd >> 4) & 1;
            const std::size_t unused = (cmd >> 1) & 7;
            segment_->data.insert(segment_->data.end(), f.data + 1, f.data + 8 - unused);
            const uint8_t answerToggle = static_cast<uint8_t>(0x20 | toggle << 4);
            if ((cmd & 1) != 0) {
                take(segment_->index, segment_->sub, segment_->data);
                segment_.reset();
            }
            return reply({answerToggle, 0, 0, 0, 0, 0, 0, 0});
        }
        case 2: {  // initiate upload
            const Bytes held = holds(index, sub);
            if (held.empty()) return abort(f, 0x06020000);
            if (held.size() > 4) return abort(f, 0x06040047);  // no segmented upload here
            std::array<uint8_t, 8> d{static_cast<uint8_t>(0x43 | (4 - held.size()) << 2), f.data[1], f.data[2], f.data[3]};
            std::copy(held.begin(), held.end(), d.begin() + 4);
            return reply(d);
        }
        case 4:  // the client aborted
            segment_.reset();
            return std::nullopt;
        default:
            return abort(f, 0x05040001);
        }
    }

private:
    struct Segment {
        uint16_t index;
        uint8_t sub;
        Bytes data;
        int unused;
    };

    Bytes holds(uint16_t index, uint8_t sub) const {
        const auto it = store_.find({index, sub});
        return it != store_.end() ? it->second : initial(index, sub);
    }
    void take(uint16_t index, uint8_t sub, Bytes data) {
        downloads_.push_back({index, sub, data, holds(index, sub)});
        store_[{index, sub}] = std::move(data);
    }
    static CANFrame reply(const std::array<uint8_t, 8>& d) {
        CANFrame frame{};
        frame.id = 0x580u + kNode;
        frame.length = 8;
        std::copy(d.begin(), d.end(), frame.data);
        return frame;
    }
    static CANFrame abort(const CANFrame& f, uint32_t code) {
        return reply({0x80, f.data[1], f.data[2], f.data[3], static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                      static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)});
    }

    mutable std::mutex mutex_;
    std::map<std::pair<uint16_t, uint8_t>, Bytes> store_;
    std::vector<Download> downloads_;
    std::optional<Segment> segment_;
    bool pdosValid_ = true;
    uint8_t mappingCount_ = 0;
};

// The library on the test bus with the device, for the whole run.
struct Scene {
    Scene() {
        bus = std::make_unique<TestBus>();
        CANopenDLL_Startup(1, u"");
        CANopen_SetPostTransmitDelay(0);
        CANopen_SetSDOTimeout(5000);  // the device answers at once, but the machine may be busy
        listener = bus->attach([this](const CANFrame& frame) {
            if (auto answer = device.answer(frame)) bus->inject(*answer);
        });
        ResultBlock result{};
        Hardware_Initialize(1, u"dcf fuzz", 0, 0, &result);
        FUZZ_CHECK(result.code == DRN_OK, "the test bus did not start: %d", result.code);
    }
    ~Scene() {
        Hardware_Close();
        CANopenDLL_Shutdown();
        bus->detach(listener);
        bus.reset();
    }
    Device device;
    std::unique_ptr<TestBus> bus;
    TestBus::ListenerId listener = 0;
};

// What one write reported.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> progress;
    std::vector<std::string> messages;
    std::vector<int32_t> completions;

    static void onProgress(float percent, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        r->progress.push_back(percent);
    }
    static void onMessage(const drn_char16* text, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        r->messages.push_back(ostrel::platform::toUtf8(text));
    }
    static void onCompletion(ResultBlock* result, void* user) {
        auto* r = static_cast<Recorder*>(user);
        {
            std::lock_guard lock(r->mutex);
            r->completions.push_back(result->code);
        }
        r->changed.notify_all();
    }
};

// The documented reading of a DCF: lines trimmed; "[name]" (more than 2 characters) opens a
// section named exactly; a line with "=" in a section gives a trimmed key and value; the first
// key wins.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

std::string_view trimmed(std::string_view t) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return t;
}

Sections readSections(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Sections sections;
    std::map<std::string, std::string>* current = nullptr;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[std::string(line.substr(1, line.size() - 2))];
        } else if (current != nullptr && line.find('=') != std::string_view::npos) {
            const std::size_t eq = line.find('=');
            current->try_emplace(std::string(trimmed(line.substr(0, eq))), std::string(trimmed(line.substr(eq + 1))));
        }
        if (end == text.size()) break;
    }
    return sections;
}

// ---- The file's numbers and values, read by the writer's rules ----

__extension__ typedef __int128 Wide;

std::optional<std::string_view> findKey(const Sections& sections, const std::string& section, std::string_view key) {
    const auto s = sections.find(section);
    if (s == sections.end()) return std::nullopt;
    const auto k = s->second.find(std::string(key));
    if (k == s->second.end()) return std::nullopt;
    return std::string_view(k->second);
}

std::string textOf(const Sections& sections, const std::string& section, std::string_view key) {
    return std::string(findKey(sections, section, key).value_or(std::string_view()));
}

// A whole number with automatic base: "0x"/"0X" hexadecimal, a leading "0" octal, else decimal; the
// whole text. `pattern` says whether it was written in hexadecimal or octal.
std::optional<uint64_t> autoBase(std::string_view text, bool* pattern = nullptr) {
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool octal = !hex && text.size() > 1 && text[0] == '0';
    if (pattern != nullptr) *pattern = hex || octal;
    return hex ? digitsIn(text.substr(2), 16) : octal ? digitsIn(text.substr(1), 8) : digitsIn(text, 10);
}

// A count, index or code of the file: missing (0), usable (a whole number up to its bound), or
// present but unusable, which fails the write with a message naming it.
struct Key {
    enum State { Missing, Usable, Unusable } state = Missing;
    uint64_t value = 0;
};

std::string_view blanksTrimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// An integer ParameterValue: an optional "-" and a whole number, or such a number and "$NODEID"
// joined by "+" in either order (the node id added).
std::optional<Wide> integerValue(std::string_view text, bool& pattern) {
    const auto term = [&](std::string_view t) -> std::optional<Wide> {
        t = blanksTrimmed(t);
        const bool negative = !t.empty() && t.front() == '-';
        const auto magnitude = autoBase(negative ? t.substr(1) : t, &pattern);
        if (!magnitude) return std::nullopt;
        return negative ? -static_cast<Wide>(*magnitude) : static_cast<Wide>(*magnitude);
    };
    if (text.find("$NODEID") == std::string_view::npos) return term(text);
    const std::size_t plus = text.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    const std::string_view before = blanksTrimmed(text.substr(0, plus)), after = blanksTrimmed(text.substr(plus + 1));
    const auto number = before == "$NODEID" ? term(after) : after == "$NODEID" ? term(before) : std::nullopt;
    if (!number) return std::nullopt;
    return *number + kNode;
}

// A decimal fraction: an optional sign, digits with an optional point (a digit on one side at
// least), an optional exponent.
bool decimalFraction(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - from;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == t.size();
}

template <typename Real>
std::optional<Bytes> realValue(std::string_view text) {
    if (!decimalFraction(text)) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    Real value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    const auto bits = std::bit_cast<std::conditional_t<sizeof(Real) == 4, uint32_t, uint64_t>>(value);
    Bytes out;
    for (std::size_t i = 0; i < sizeof bits; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return out;
}

constexpr std::size_t kStringLimit = 1260;       // the longest VISIBLE_STRING the writer downloads
constexpr std::size_t kTransferLimit = 614400;   // the most bytes one object carries

struct Converted {
    enum Status { Ok, UnknownType, Invalid } status = Invalid;
    Bytes bytes;
};

// A ParameterValue (or for a DOMAIN the file named) converted by its data type.
Converted convert(uint64_t type, std::string_view value, std::string_view file, const std::string& folder) {
    struct Integer {
        uint64_t type;
        unsigned bytes;
        bool isSigned;
    };
    static constexpr Integer kIntegers[] = {{0x02, 1, true},  {0x03, 2, true},  {0x04, 4, true},  {0x05, 1, false},
                                            {0x06, 2, false}, {0x07, 4, false}, {0x0C, 6, false}, {0x0D, 6, false},
                                            {0x10, 3, true},  {0x12, 5, true},  {0x13, 6, true},  {0x14, 7, true},
                                            {0x15, 8, true},  {0x16, 3, false}, {0x18, 5, false}, {0x19, 6, false},
                                            {0x1A, 7, false}, {0x1B, 8, false}, {0x01, 1, false}};
    for (const Integer& integer : kIntegers) {
        if (integer.type != type) continue;
        bool pattern = false;
        const auto v = integerValue(value, pattern);
        const Wide all = (static_cast<Wide>(1) << (8 * integer.bytes)) - 1;
        const Wide lowest = integer.isSigned ? -(all / 2) - 1 : 0;
        const Wide highest = type == 0x01 ? 1 : !integer.isSigned || pattern ? all : all / 2;
        if (!v || *v < lowest || *v > highest) return {};
        Bytes out;
        for (unsigned i = 0; i < integer.bytes; ++i) out.push_back(static_cast<uint8_t>(*v >> (8 * i)));
        return {Converted::Ok, out};
    }
    std::optional<Bytes> out;
    switch (type) {
    case 0x08: out = realValue<float>(value); break;
    case 0x11: out = realValue<double>(value); break;
    case 0x09:
        if (value.size() <= kStringLimit) out = Bytes(value.begin(), value.end());
        break;
    case 0x0A:
    case 0x0B:
        if (value.substr(0, 2) == "0x" && value.size() > 2 && value.size() % 2 == 0 && (value.size() - 2) / 2 <= kTransferLimit) {
            out.emplace();
            for (std::size_t i = 2; i < value.size() && out; i += 2) {
                const auto byte = digitsIn(value.substr(i, 2), 16);
                if (byte) out->push_back(static_cast<uint8_t>(*byte));
                else out.reset();
            }
        }
        break;
    case 0x0F: {
        // Names written on Windows separate folders with "\"; one without a leading "/" starts in the
        // DCF's folder.
        std::string path(file);
        std::replace(path.begin(), path.end(), '\\', '/');
        std::error_code ec;
        if (!path.empty() && path.front() != '/') path = folder + path;
        if (!path.empty() && std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) <= kTransferLimit) {
            std::ifstream in(path, std::ios::binary);
            out = Bytes(std::istreambuf_iterator<char>(in), {});
        }
        break;
    }
    default:
        return {Converted::UnknownType, {}};
    }
    if (!out) return {};
    return {Converted::Ok, *out};
}

// What the write must do, found by walking the file as the writer does: its object lists, each
// listed object's section and its sub-objects.
struct Expected {
    std::vector<std::string> unusable;  // the messages that name an unusable number, in any order
    std::vector<std::string> refused;   // the messages that name a value that does not convert
    std::map<std::pair<uint16_t, unsigned>, std::vector<Bytes>> values;  // what each sub-object is written
    std::set<uint32_t> listed;          // objects the write decides about
    std::set<uint16_t> untouchable;     // plain objects marked read-only or excluded
};

Expected expectedOf(const Sections& sections, const std::string& folder) {
    Expected e;
    const auto number = [&](const std::string& section, const char* key, uint64_t limit) {
        Key k;
        const auto text = findKey(sections, section, key);
        if (!text) return k;
        const auto value = autoBase(*text);
        if (value && *value <= limit) {
            k.state = Key::Usable;
            k.value = *value;
        } else {
            k.state = Key::Unusable;
            e.unusable.push_back(format("[%s] %s=%s is not a number from 0 to %llu", section.c_str(), key,
                                        std::string(*text).c_str(), static_cast<unsigned long long>(limit)));
        }
        return k;
    };
    const auto firstOf = [&](std::initializer_list<std::string> names) -> std::optional<std::string> {
        for (const std::string& n : names)
            if (sections.count(n) != 0) return n;
        return std::nullopt;
    };
    const auto give = [&](uint16_t index, unsigned sub, uint64_t type, const std::string& value, const std::string& file) {
        const Converted c = convert(type, value, file, folder);
        if (c.status == Converted::Ok) e.values[{index, sub}].push_back(c.bytes);
        else e.refused.push_back(format(c.status == Converted::UnknownType ? "Unknown type for [%04X,%02X]"
                                                                           : "Invalid ParameterValue value for [%04X,%02X]",
                                        index, sub));
    };
    std::vector<uint16_t> objects;
    Key counts[3];
    const char* lists[] = {"MandatoryObjects", "OptionalObjects", "ManufacturerObjects"};
    for (int l = 0; l < 3; ++l) counts[l] = number(lists[l], "SupportedObjects", 0xFFFF);
    for (int l = 0; l < 3; ++l)
        for (uint64_t i = 1; i <= counts[l].value; ++i)
            if (const Key index = number(lists[l], std::to_string(i).c_str(), 0xFFFF); index.value > 0)
                objects.push_back(static_cast<uint16_t>(index.value));

    for (const uint16_t index : objects) {
        const auto section = firstOf({format("%4.4x", index), format("%4.4X", index)});
        if (!section) continue;
        const Key subNumber = number(*section, "SubNumber", 255), compact = number(*section, "CompactSubObj", 254);
        const Key type = number(*section, "DataType", 0xFFFF), flags = number(*section, "ObjFlags", 0xFFFFFFFF);
        if (subNumber.state == Key::Unusable || compact.state == Key::Unusable || type.state == Key::Unusable ||
            flags.state == Key::Unusable)
            continue;
        e.listed.insert(index);
        std::string access = textOf(sections, *section, "AccessType");
        for (char& c : access) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool readOnly = access == "ro" || access == "const", excluded = (flags.value & 1) != 0;
        const auto fileOf = [&](const std::string& s) {
            const std::string download = textOf(sections, s, "DownloadFile");
            return download.empty() ? textOf(sections, s, "UploadFile") : download;
        };
        if (subNumber.value == 0 && compact.value == 0) {
            const std::string value = textOf(sections, *section, "ParameterValue"), file = fileOf(*section);
            if (readOnly || excluded) e.untouchable.insert(index);
            else if (!value.empty() || !file.empty()) give(index, 0, type.value, value, file);
        } else if (subNumber.value == 0) {
            if (readOnly || excluded) continue;
            const auto values = firstOf({format("%4.4xValue", index), format("%4.4XValue", index)});
            const Key entries = values ? number(*values, "NrOfEntries", 254) : Key{};
            for (uint64_t sub = 1; values && sub <= entries.value; ++sub)
                if (const std::string value = textOf(sections, *values, std::to_string(sub)); !value.empty())
                    give(index, static_cast<unsigned>(sub), type.value, value, {});
        } else {
            uint64_t found = 0;
            for (unsigned sub = 0; sub <= 254 && found < subNumber.value; ++sub) {
                const auto s = firstOf({format("%4.4xsub%x", index, sub), format("%4.4xsub%X", index, sub),
                                        format("%4.4Xsub%x", index, sub), format("%4.4Xsub%X", index, sub)});
                if (!s) continue;
                ++found;
                const Key subType = number(*s, "DataType", 0xFFFF), subFlags = number(*s, "ObjFlags", 0xFFFFFFFF);
                if (subType.state == Key::Unusable || subFlags.state == Key::Unusable) continue;
                std::string subAccess = textOf(sections, *s, "AccessType");
                for (char& c : subAccess) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::string value = textOf(sections, *s, "ParameterValue"), file = fileOf(*s);
                // The count of a mapping is written whatever its access says: it switches the mapping.
                const bool writable = (subAccess != "ro" && subAccess != "const") || (sub == 0 && isPdoMapping(index));
                if ((subFlags.value & 1) == 0 && (!value.empty() || !file.empty()) && writable)
                    give(index, sub, subType.value, value, file);
            }
        }
    }
    return e;
}

bool printable(const std::string& text) {
    return text.size() < 900 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Each line of the part ends in a line end, the file's last one too.
std::optional<std::string> ncfPart(std::string_view ncf, uint8_t node) {
    const std::string header = format("[DCF 0x%02X]", node);
    std::optional<std::string> part;
    std::size_t start = 0;
    while (start < ncf.size()) {
        const std::size_t end = std::min(ncf.find('\n', start), ncf.size());
        const std::string_view line = ncf.substr(start, end - start);
        start = end + 1;
        if (part) {
            if (line.find("[DCF ") != std::string_view::npos) return part;
            *part += line;
            *part += '\n';
        } else if (line.find(header) != std::string_view::npos) {
            part.emplace();
        }
    }
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scene scene;
    ostrel::fuzz::InputReader in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t ncfNode = in.byte();
    const std::string text = in.rest();

    // The NCF part of a node.
    FUZZ_CHECK(extractNodeDcf(text, ncfNode) == ncfPart(text, ncfNode), "the part of node 0x%02X differs", ncfNode);

    // The DCF's reading against its documented rules.
    const DcfDocument dcf = DcfDocument::parse(text);
    const Sections sections = readSections(text);
    for (const auto& [section, keys] : sections) {
        FUZZ_CHECK(dcf.hasSection(section), "section [%s] is missing", section.c_str());
        for (const auto& [key, value] : keys) {
            const auto found = dcf.find(section, key);
            FUZZ_CHECK(found && *found == value, "[%s] %s reads \"%s\", not \"%s\"", section.c_str(), key.c_str(),
                       found ? std::string(*found).c_str() : "(none)", value.c_str());
        }
    }

    // What the write must do (a DOMAIN value may name the DCF itself).
    const std::string path = scratch().write("node.dcf", text);
    const Expected expected = expectedOf(sections, scratch().path().string() + "/");

    // The write.
    scene.device.reset((flags & 1) != 0, static_cast<uint8_t>((flags >> 1) & 7));
    scene.bus->clearSent();
    const std::u16string name = ostrel::platform::toUtf16(path);
    Recorder recorder;
    int32_t out = 99;
    CANopenConfig_WriteDCF(kNode, name.c_str(), Recorder::onProgress, Recorder::onMessage, Recorder::onCompletion,
                           &recorder, &out);
    FUZZ_CHECK(out == DRN_OK, "the write did not start: %d", out);
    {
        std::unique_lock lock(recorder.mutex);
        FUZZ_CHECK(recorder.changed.wait_for(lock, kWriteBound, [&] { return !recorder.completions.empty(); }),
                   "the write did not end");
    }
    std::lock_guard lock(recorder.mutex);
    const int32_t code = recorder.completions.front();
    FUZZ_CHECK(recorder.completions.size() == 1, "the write ended %zu times", recorder.completions.size());
    FUZZ_CHECK(code == DRN_OK || code == DRN_CONFIG_FAILED, "the write ended with %d", code);
    const auto& said = recorder.messages;
    FUZZ_CHECK(!said.empty() && said.front() == "Starting write of configuration to node 0x05 (5d)" &&
                   said.back() == "Finished write of configuration to node",
               "the messages do not start and end the write");
    const auto& progress = recorder.progress;
    FUZZ_CHECK(!progress.empty() && progress.front() == 0.0f && progress.back() == 100.0f &&
                   std::is_sorted(progress.begin(), progress.end()),
               "the progress does not rise from 0 to 100");

    // Every unusable number and every value that does not convert is named, and fails the write.
    std::vector<std::string> unusable, refused;
    bool transferFailed = false;
    for (const std::string& m : said) {
        if (m.find(" is not a number from 0 to ") != std::string::npos) unusable.push_back(m);
        else if (m.rfind("Invalid ParameterValue", 0) == 0 || m.rfind("Unknown type", 0) == 0) refused.push_back(m);
        transferFailed = transferFailed || m.rfind("Failed to", 0) == 0;
    }
    FUZZ_CHECK(unusable.size() == expected.unusable.size(), "%zu unusable numbers named, not %zu (the first: %s)",
               unusable.size(), expected.unusable.size(),
               expected.unusable.empty() ? "none" : expected.unusable.front().c_str());
    for (const std::string& m : expected.unusable)
        FUZZ_CHECK(!printable(m) || std::find(unusable.begin(), unusable.end(), m) != unusable.end(),
                   "\"%s\" was not said", m.c_str());
    std::vector<std::string> wanted = expected.refused;
    std::sort(wanted.begin(), wanted.end());
    std::sort(refused.begin(), refused.end());
    FUZZ_CHECK(refused == wanted, "%zu values were refused, not %zu (the first expected: %s)", refused.size(),
               wanted.size(), wanted.empty() ? "none" : wanted.front().c_str());
    const bool fails = !expected.unusable.empty() || !expected.refused.empty() || transferFailed;
    FUZZ_CHECK((code == DRN_CONFIG_FAILED) == fails, "the write ended with %d and %s a failed object", code,
               fails ? "named" : "did not name");

    // What was written: the file's values where it gives them, and the switching of the PDOs.
    const std::vector<Device::Download> downloads = scene.device.downloads();
    for (const Device::Download& d : downloads) {
        const auto given = expected.values.find({d.index, d.sub});
        if (given != expected.values.end() && std::find(given->second.begin(), given->second.end(), d.data) != given->second.end())
            continue;
        // The switching of a PDO: its COB-ID with only the validity bit changed, the count of its
        // mapping cleared or put back.
        const bool pdo = isPdoCommunication(d.index) &&
                         (expected.listed.count(d.index) > 0 || expected.listed.count(d.index + 0x200u) > 0);
        const bool cobId = pdo && d.sub == 1 && d.data.size() == 4 && d.before.size() == 4 &&
                           ((u32(d.data) ^ u32(d.before)) & 0x7FFFFFFFu) == 0;
        const bool count = isPdoMapping(d.index) && expected.listed.count(d.index) > 0 && d.sub == 0 &&
                           d.data.size() == 1 && (d.data[0] == 0 || d.data == scene.device.initial(d.index, 0));
        FUZZ_CHECK(cobId || count, "%04X sub %u was written with %zu bytes the file does not give", d.index, d.sub,
                   d.data.size());
    }
    for (const uint16_t index : expected.untouchable)
        for (const Device::Download& d : downloads)
            FUZZ_CHECK(d.index != index || d.sub != 0, "%04X is read-only or excluded in the file and was written", index);
    for (const auto& [where, values] : expected.values)
        for (const Bytes& value : values) {
            bool found = false;
            for (const Device::Download& d : downloads)
                found = found || (d.index == where.first && d.sub == where.second && d.data == value);
            FUZZ_CHECK(found, "%04X sub %u was not written with the file's value", where.first, where.second);
        }
    return 0;
}
