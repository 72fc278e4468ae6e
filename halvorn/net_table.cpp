#include "net_table.h"

#include "platform/registry.h"
#include "platform/utf16.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::halvorn {
namespace {

using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

// Limits of a stored value as the table reads it: longer names or data are not ours.
constexpr std::size_t kMaxValueNameBytes = 100;
constexpr std::size_t kMaxValueDataBytes = 1000;

NetworkInfo makeNetwork(std::u16string_view name, uint32_t handle, uint32_t baudKbit) {
    NetworkInfo info{};
    platform::copyField(info.name, DRN_NETWORK_NAME_CHARS, name);
    info.networkHandle = handle;
    info.baudKbit = baudKbit;
    return info;
}

const std::array<NetworkInfo, NetTable::kBuiltInCount> kBuiltIn = {
    makeNetwork(u"CANopen_1000", 1, 1000), makeNetwork(u"CANopen_800", 2, 800),
    makeNetwork(u"CANopen_500", 3, 500),   makeNetwork(u"CANopen_250", 4, 250),
    // The 125 kbit/s network has always had handle 32; handle 5 belongs to no network.
    makeNetwork(u"CANopen_125", 32, 125),  makeNetwork(u"CANopen_50", 6, 50),
    makeNetwork(u"CANopen_20", 7, 20),     makeNetwork(u"CANopen_10", 8, 10),
};

const NetworkInfo* findBuiltIn(uint32_t handle) {
    for (const NetworkInfo& n : kBuiltIn) {
        if (n.networkHandle == handle) return &n;
    }
    return nullptr;
}

// A decimal number at the head of `text` after white space, with an optional sign; nothing
// when no digit follows.
std::optional<int64_t> leadingDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (end == first) return std::nullopt;
    if (ec == std::errc::result_out_of_range) value = INT64_MAX;
    return negative ? -value : value;
}

// A field as the table reads numbers in the data: a number that does not parse reads as 0.
uint32_t fieldNumber(std::string_view text) {
    return static_cast<uint32_t>(leadingDecimal(text).value_or(0));
}

// The handle a value is stored under, when its name is a decimal number.
std::optional<uint32_t> valueHandle(const RegistryValue& value) {
    if (value.type != RegistryType::String || value.name.size() >= kMaxValueNameBytes) return std::nullopt;
    const auto number = leadingDecimal(value.name);
    if (!number) return std::nullopt;
    return static_cast<uint32_t>(*number);
}

struct StoredNetwork {
    uint32_t hardware = 0;
    uint32_t baudKbit = 0;
    std::string_view name;
};

// Splits "<hardware>,<kbit/s>,<name>" at the first and the last comma: a name cannot keep a comma.
std::optional<StoredNetwork> parseData(std::string_view data) {
    if (data.size() > kMaxValueDataBytes) return std::nullopt;
    const std::size_t first = data.find(',');
    const std::size_t last = data.rfind(',');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    StoredNetwork n;
    n.hardware = fieldNumber(data.substr(0, first));
    n.baudKbit = fieldNumber(data.substr(first + 1, last - first - 1));
    n.name = data.substr(last + 1);
    return n;
}

class RegistryStore final : public NetworkStore {
public:
    class RegistryStoreKey final : public Key {
    public:
        explicit RegistryStoreKey(std::unique_ptr<RegistryKey> key) : key_(std::move(key)) {}
        std::vector<RegistryValue> values() const override { return key_->values(); }
        std::optional<RegistryValue> readValue(std::string_view name) const override { return key_->readValue(name); }
        bool writeString(std::string_view name, std::string_view value) override { return key_->writeString(name, value); }
        bool writeBinary(std::string_view name, const void* data, std::size_t size) override {
            return key_->writeBinary(name, data, size);
        }
        bool deleteValue(std::string_view name) override { return key_->deleteValue(name); }
        bool flush() override { return key_->flush(); }

    private:
        std::unique_ptr<RegistryKey> key_;
    };

    void create() override { (void)RegistryKey::create(RegistryRoot::CurrentUser, NetTable::kRegistryKey); }
    std::unique_ptr<Key> open() override {
        auto key = RegistryKey::open(RegistryRoot::CurrentUser, NetTable::kRegistryKey);
        return key ? std::make_unique<RegistryStoreKey>(std::move(key)) : nullptr;
    }
};

// A request's record, one per client: binary, so that no reader of the network list takes it for a
// network. Bytes: kind, handle (4), the request's tag (4), when it was noted (8, wall-clock ms), big-endian.
constexpr const char* kRequestPrefix = "request.";
constexpr std::size_t kRequestRecordSize = 17;

std::string requestName(uint32_t client) { return kRequestPrefix + std::to_string(client); }

struct StoredRequest {
    RequestRecord record;
    uint32_t tag = 0;
    uint64_t notedMs = 0;
};

uint64_t readBe(const uint8_t* b, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | b[i];
    return value;
}

void writeBe(uint8_t* b, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::optional<StoredRequest> parseRequest(const RegistryValue& value) {
    if (value.type != RegistryType::Binary || value.binary.size() != kRequestRecordSize ||
        value.name.rfind(kRequestPrefix, 0) != 0) {
        return std::nullopt;
    }
    const uint8_t* b = value.binary.data();
    if (b[0] != static_cast<uint8_t>(RequestRecord::Kind::Added) &&
        b[0] != static_cast<uint8_t>(RequestRecord::Kind::Deleted)) {
        return std::nullopt;
    }
    StoredRequest stored;
    stored.record.kind = static_cast<RequestRecord::Kind>(b[0]);
    stored.record.handle = static_cast<uint32_t>(readBe(b + 1, 4));
    stored.tag = static_cast<uint32_t>(readBe(b + 5, 4));
    stored.notedMs = readBe(b + 9, 8);
    return stored;
}

// Adds the client's record to the key's waiting changes, in place of its last one; other clients'
// records older than a request may wait go (and values under the prefix that are no records).
void noteRequest(NetworkStore::Key& key, RequestOrigin origin, RequestRecord record, uint64_t nowMs) {
    if (origin.tag == 0) return;
    const std::string name = requestName(origin.client);
    std::vector<std::string> stale;
    for (const RegistryValue& value : key.values()) {
        if (value.name.rfind(kRequestPrefix, 0) != 0 || value.name == name) continue;
        const auto stored = parseRequest(value);
        if (!stored || (nowMs > stored->notedMs && nowMs - stored->notedMs > NetTable::kRequestKeptMs)) {
            stale.push_back(value.name);
        }
    }
    for (const std::string& old : stale) (void)key.deleteValue(old);
    uint8_t bytes[kRequestRecordSize];
    bytes[0] = static_cast<uint8_t>(record.kind);
    writeBe(bytes + 1, record.handle, 4);
    writeBe(bytes + 5, origin.tag, 4);
    writeBe(bytes + 9, nowMs, 8);
    (void)key.writeBinary(name, bytes, sizeof bytes);
}

} // namespace

uint64_t NetTable::systemWallClockMs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

NetworkStore& registryNetworkStore() {
    static RegistryStore instance;  // no state of its own: every call goes to the registry
    return instance;
}

NetTable::NetTable(WallClock clock) : NetTable(registryNetworkStore(), std::move(clock)) {}

NetTable::NetTable(NetworkStore& store, WallClock clock) : store_(&store), clock_(std::move(clock)) {
    // Silent on failure: the table then answers with the built-in networks only.
    store_->create();
}

const std::array<NetworkInfo, NetTable::kBuiltInCount>& NetTable::builtInNetworks() { return kBuiltIn; }

bool NetTable::isBuiltInHandle(uint32_t handle) { return findBuiltIn(handle) != nullptr; }

int32_t NetTable::GetHardware(HardwareInfo* records) const {
    HardwareInfo info{};
    platform::copyField(info.name, DRN_HARDWARE_NAME_CHARS, kHardwareName);
    info.hardwareHandle = kHardwareHandle;
    records[0] = info;
    return 1;
}

int32_t NetTable::Enumerate(NetworkInfo* records, int32_t capacity, uint32_t hardware) const {
    if (capacity <= 0 || records == nullptr) return 0;
    int32_t count = 0;
    for (const NetworkInfo& n : kBuiltIn) {
        if (count == capacity) return count;
        records[count++] = n;
    }
    const auto key = store_->open();
    if (!key) return count;
    for (const RegistryValue& value : key->values()) {
        if (count == capacity) break;
        const auto handle = valueHandle(value);
        if (!handle) continue;
        const auto stored = parseData(value.text);
        if (!stored || stored->hardware != hardware) continue;
        records[count++] = makeNetwork(platform::toUtf16(stored->name), *handle, stored->baudKbit);
    }
    return count;
}

bool NetTable::ReadRegistry(uint32_t handle) const {
    // Handles 0..8 and every built-in handle (32 among them) are never given to a user network,
    // so that a handle always means one network.
    if (handle < kFirstUserHandle || findBuiltIn(handle) != nullptr) return false;
    const auto key = store_->open();
    if (!key) return true;
    for (const RegistryValue& value : key->values()) {
        if (valueHandle(value) == handle) return false;
    }
    return true;
}

uint32_t NetTable::Add(std::string_view utf8Name, uint32_t baudKbit, uint32_t hardware, RequestOrigin origin) {
    // One look at the stored handles instead of one per candidate; the answer is the same as
    // asking ReadRegistry for each number from 9 upward.
    std::set<uint32_t> taken;
    if (const auto key = store_->open()) {
        for (const RegistryValue& value : key->values()) {
            if (const auto h = valueHandle(value)) taken.insert(*h);
        }
    }
    uint32_t handle = 0;
    for (uint32_t candidate = kFirstUserHandle; candidate <= kLastUserHandle; ++candidate) {
        if (findBuiltIn(candidate) == nullptr && taken.count(candidate) == 0) {
            handle = candidate;
            break;
        }
    }
    // No free handle: 0 ("no handle"), rather than overwriting a stored network.
    if (handle == 0) return 0;
    // A network that could not be stored would be listed nowhere and have no bit rate: no handle.
    const auto key = store_->open();
    if (!key) return 0;
    const std::string data = std::to_string(static_cast<int32_t>(hardware)) + "," +
                             std::to_string(static_cast<int32_t>(baudKbit)) + "," + std::string(utf8Name);
    if (!key->writeString(std::to_string(handle), data)) return 0;
    noteRequest(*key, origin, {RequestRecord::Kind::Added, handle}, clock_());
    return key->flush() ? handle : 0;
}

int32_t NetTable::Delete(uint32_t handle, RequestOrigin origin) {
    if (handle <= 8) return kDeleteRefused;
    if (const auto key = store_->open()) {
        (void)key->deleteValue(std::to_string(handle));
        noteRequest(*key, origin, {RequestRecord::Kind::Deleted, handle}, clock_());
        (void)key->flush();
    }
    return kDeleted;
}

std::optional<RequestRecord> NetTable::FindRequest(RequestOrigin origin) const {
    const auto key = origin.tag != 0 ? store_->open() : nullptr;
    if (!key) return std::nullopt;
    const auto value = key->readValue(requestName(origin.client));
    const auto stored = value ? parseRequest(*value) : std::nullopt;
    if (!stored || stored->tag != origin.tag) return std::nullopt;
    return stored->record;
}

void NetTable::RecordRequest(RequestOrigin origin, RequestRecord record) {
    if (const auto key = origin.tag != 0 ? store_->open() : nullptr) {
        noteRequest(*key, origin, record, clock_());
        (void)key->flush();
    }
}

uint32_t NetTable::GetBaudrate(uint32_t handle) const {
    if (const NetworkInfo* n = findBuiltIn(handle)) return n->baudKbit;
    const auto key = store_->open();
    if (!key) return 0;
    for (const RegistryValue& value : key->values()) {
        if (valueHandle(value) != handle) continue;
        const auto stored = parseData(value.text);
        return stored ? stored->baudKbit : 0;
    }
    return 0;
}

} // namespace ostrel::halvorn
