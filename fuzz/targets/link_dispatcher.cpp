// The server's command dispatcher with its network table, as two clients add and delete networks
// while the server goes away and a new one starts: each request's sending may be answered, carried out
// with its answer lost (the server dies before it answers, or the client stops waiting while the
// server runs on), or lost before it is carried out. A request without its answer is sent again with
// the repeat mark and its request tag, to the new server or the same one, until it is answered.
//
// What a user expects:
// - a repeat never acts on another client's network: a repeated delete deletes none of another's, and
//   a repeated add is never answered with another's;
// - a repeat is answered with what its first sending made, and adds nothing more;
// - in the end every client owns exactly the networks it was told it added and did not delete: each
//   stored network is believed by exactly one client, and no client believes in one that is gone.
#include "fuzz_files.h"
#include "fuzz_script.h"
#include "link_fuzz.h"

#include "can_bus.h"
#include "client_list.h"
#include "command_dispatcher.h"
#include "net_table.h"
#include "server_log.h"
#include "shared_mem.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

using namespace ostrel::halvorn;
using ostrel::fuzz::Script;

constexpr int kMaxRequests = 16;
constexpr int kMaxSendings = 4;
constexpr std::array<uint32_t, 2> kClientIds = {4101, 4102};  // no process of these ids need exist

using ostrel::platform::RegistryType;
using ostrel::platform::RegistryValue;

// The network table's values in memory, with the registry key's rules: a key's writes wait for its
// flush, which applies them to what is stored then, as one change. The target stores and deletes
// networks thousands of times a second; the registry's files have tests of their own.
class MemoryStore final : public NetworkStore {
public:
    class MemoryKey final : public Key {
    public:
        explicit MemoryKey(MemoryStore& store) : store_(store) {}
        std::vector<RegistryValue> values() const override {
            std::vector<RegistryValue> out = store_.values_;
            for (const Change& c : pending_) apply(out, c);
            return out;
        }
        std::optional<RegistryValue> readValue(std::string_view name) const override {
            const std::vector<RegistryValue> all = values();
            const auto it = std::find_if(all.begin(), all.end(), [&](const RegistryValue& v) { return v.name == name; });
            return it == all.end() ? std::nullopt : std::optional<RegistryValue>(*it);
        }
        bool writeString(std::string_view name, std::string_view value) override {
            RegistryValue v;
            v.name = name;
            v.type = RegistryType::String;
            v.text = value;
            pending_.push_back({v, false});
            return true;
        }
        bool writeBinary(std::string_view name, const void* data, std::size_t size) override {
            if (data == nullptr && size != 0) return false;
            RegistryValue v;
            v.name = name;
            v.type = RegistryType::Binary;
            const auto* bytes = static_cast<const uint8_t*>(data);
            v.binary.assign(bytes, bytes + size);
            pending_.push_back({v, false});
            return true;
        }
        bool deleteValue(std::string_view name) override {
            if (!readValue(name)) return false;
            RegistryValue v;
            v.name = name;
            pending_.push_back({v, true});
            return true;
        }
        bool flush() override {
            for (const Change& c : pending_) apply(store_.values_, c);
            pending_.clear();
            return true;
        }

    private:
        struct Change {
            RegistryValue value;
            bool erase = false;
        };
        // A write keeps the value's place when it exists, else appends it.
        static void apply(std::vector<RegistryValue>& values, const Change& c) {
            const auto it = std::find_if(values.begin(), values.end(),
                                         [&](const RegistryValue& v) { return v.name == c.value.name; });
            if (c.erase) {
                if (it != values.end()) values.erase(it);
            } else if (it != values.end()) {
                const std::string name = it->name;
                *it = c.value;
                it->name = name;
            } else {
                values.push_back(c.value);
            }
        }
        MemoryStore& store_;
        std::vector<Change> pending_;
    };

    void create() override {}
    std::unique_ptr<Key> open() override { return std::make_unique<MemoryKey>(*this); }
    void clear() { values_.clear(); }

private:
    std::vector<RegistryValue> values_;
};

// What outlives a server: the shared objects and each client's end of them, and the stored networks.
struct Link {
    MemoryStore store;
    ServerLog log;
    std::unique_ptr<SharedMem> sharedMem;
    std::array<std::unique_ptr<RingClient>, 2> clients;

    Link() {
        // Whatever else reads the registry reads the process's scratch folder.
        (void)ostrel::fuzz::scratchRegistry();
        ostrel::fuzz::usePrivateIpcNames();
        sharedMem = SharedMem::Construct(log);
        FUZZ_CHECK(sharedMem != nullptr, "the server's shared objects were not made");
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i] = RingClient::connect(kClientIds[i]);
            FUZZ_CHECK(clients[i] != nullptr, "client %zu could not connect", i);
        }
        ostrel::fuzz::forgetIpcNames();
    }
};

Link& link() {
    static const std::unique_ptr<Link> instance = std::make_unique<Link>();
    return *instance;
}

// One server's life: its table, bus, client list and dispatcher over the shared objects.
struct Server {
    NetTable table;
    ClientList clientList;
    CanBus bus;
    CommandDispatcher dispatcher;

    explicit Server(Link& l)
        : table(l.store),
          clientList(l.log, [](bool) {}),
          bus(l.log, *l.sharedMem, table,
              CanBusPeers{[this](uint32_t handle) { return clientList.IsNetworkInUse(handle); },
                          [this] { clientList.UpdateErrorFrames(); }, [](uint32_t) {}}),
          dispatcher(l.log, *l.sharedMem, bus, clientList) {
        for (uint32_t id : kClientIds) {
            ServerCommand c{};
            c.code = ServerCmd_RegisterClient;
            c.processId = id;
            dispatcher.HandleCommand(c);
        }
    }
};

// The user networks stored now: handle -> name and bit rate.
std::map<uint32_t, std::pair<std::string, uint32_t>> storedNetworks() {
    std::vector<NetworkInfo> records(200);
    const int32_t count = NetTable(link().store).Enumerate(records.data(), static_cast<int32_t>(records.size()), 0);
    std::map<uint32_t, std::pair<std::string, uint32_t>> out;
    for (int32_t i = 0; i < count; ++i) {
        const NetworkInfo& n = records[static_cast<std::size_t>(i)];
        if (n.networkHandle < NetTable::kFirstUserHandle || NetTable::isBuiltInHandle(n.networkHandle)) continue;
        std::string name;
        for (std::size_t k = 0; k < DRN_NETWORK_NAME_CHARS && n.name[k] != 0; ++k) name.push_back(static_cast<char>(n.name[k]));
        out[n.networkHandle] = {name, n.baudKbit};
    }
    return out;
}

ServerCommand addCommand(uint32_t client, uint32_t tag, const std::string& name, uint16_t baud, bool repeated) {
    ServerCommand c{};
    c.code = ServerCmd_AddNetwork;
    putRequestTag(c, tag);
    c.processId = client;
    for (std::size_t i = 0; i < name.size(); ++i) c.data[2 * i] = static_cast<uint8_t>(name[i]);
    putBe16(c.data + kNetworkNameField, baud);
    putBe16(c.data + kNetworkNameField + 2, 0);
    c.length = static_cast<int32_t>(kAddNetworkPayload);
    if (repeated) c.data[c.length++] = kRequestRepeated;
    return c;
}

ServerCommand deleteCommand(uint32_t client, uint32_t tag, uint16_t handle, bool repeated) {
    ServerCommand c{};
    c.code = ServerCmd_DeleteNetwork;
    putRequestTag(c, tag);
    c.processId = client;
    putBe16(c.data, handle);
    c.length = 2;
    if (repeated) c.data[c.length++] = kRequestRepeated;
    return c;
}

// The client's answer to a command just handled (at most one; the dispatcher answers at once).
std::optional<ServerCommand> answerFor(RingClient& client, uint32_t tag) {
    std::optional<ServerCommand> answer;
    ServerCommand out{};
    for (;;) {
        const RingRead r = client.readResponse(out);
        if (r.status != RingReadStatus::Entry) break;
        if (requestTagOf(out) == tag) answer = out;
    }
    return answer;
}

enum Fate : uint8_t { Answered, AnswerLostServerGone, LostServerGone, AnswerLostServerStays };

void run(const uint8_t* data, std::size_t size) {
    Link& l = link();
    Script script(data, size);
    l.store.clear();
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(ostrel::fuzz::scratchRegistry(), ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
    for (auto& c : l.clients) (void)answerFor(*c, 0xFFFFFFFF);  // what an earlier input left unread
    auto server = std::make_unique<Server>(l);
    std::map<uint32_t, uint32_t> owner;                 // handle -> the client whose command stored it
    std::array<std::set<uint32_t>, 2> believes;         // what each client was told it owns
    std::array<uint32_t, 2> tags = {0x100, 0x200};
    bool anyRepeat = false;

    // Each client has at most one request under way; the input says whose request takes its next
    // sending, so that one client's request runs while another's waits for its repeat.
    struct Pending {
        bool wantsDelete = false;
        uint16_t handle = 0;
        std::string name;
        uint16_t baud = 0;
        uint32_t tag = 0;
        int sendings = 0;
        bool carriedOut = false;
        uint32_t madeByFirst = 0;  // the network the first sending that was carried out stored
    };
    std::array<std::optional<Pending>, 2> pending;
    int started = 0;
    const int requests = 1 + static_cast<int>(script.pick(kMaxRequests));
    for (int step = 0; step < 4 * kMaxRequests && (started < requests || pending[0] || pending[1]); ++step) {
        const uint8_t op = script.byte();
        std::size_t c = op & 1;
        if (!pending[c] && started == requests) c ^= 1;
        const uint32_t id = kClientIds[c];
        if (!pending[c]) {
            Pending p;
            p.wantsDelete = (op & 2) != 0 && !believes[c].empty();
            if (p.wantsDelete) {
                auto it = believes[c].begin();
                std::advance(it, static_cast<long>(script.pick(static_cast<uint32_t>(believes[c].size()))));
                p.handle = static_cast<uint16_t>(*it);
            }
            p.name = (op & 4) != 0 ? "NetA" : "NetB";
            p.baud = (op & 8) != 0 ? 125 : 250;
            p.tag = ++tags[c];
            pending[c] = p;
            ++started;
        }
        Pending& p = *pending[c];
        const bool repeated = p.sendings > 0;
        anyRepeat = anyRepeat || repeated;
        const Fate fate = p.sendings == kMaxSendings - 1 ? Answered : static_cast<Fate>((op >> 5) & 3);
        ++p.sendings;
        if (fate == LostServerGone) {
            if (std::getenv("OSTREL_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "client %zu's sending lost, new server\n", c + 1);
            server = std::make_unique<Server>(l);
            continue;
        }
        const ServerCommand command = p.wantsDelete ? deleteCommand(id, p.tag, p.handle, repeated)
                                                    : addCommand(id, p.tag, p.name, p.baud, repeated);
        const auto before = storedNetworks();
        server->dispatcher.HandleCommand(command);
        const auto after = storedNetworks();
        const std::optional<ServerCommand> answer = answerFor(*l.clients[c], p.tag & kRequestTagMask);
        FUZZ_CHECK(answer.has_value(), "client %zu got no answer to its %s", c + 1, p.wantsDelete ? "delete" : "add");

        if (std::getenv("OSTREL_FUZZ_TRACE") != nullptr) {
            std::fprintf(stderr, "client %zu %s%s %u (fate %d): answer %d %d\n", c + 1, repeated ? "repeats " : "",
                         p.wantsDelete ? "delete" : "add", p.wantsDelete ? p.handle : 0, static_cast<int>(fate),
                         answer->data[0], answer->length >= 3 ? getBe16(answer->data + 1) : 0);
        }
        std::set<uint32_t> added, removed;
        for (const auto& [h, what] : after) {
            if (before.count(h) == 0) added.insert(h);
        }
        for (const auto& [h, what] : before) {
            if (after.count(h) == 0) removed.insert(h);
        }
        // Until a repeat has run, every client knows what it owns: a delete of another's is a fault of
        // the plain command, not of a repeat.
        const char* finding = anyRepeat ? "link-repeat" : "";
        for (uint32_t h : removed) {
            const auto it = owner.find(h);
            FUZZ_PROPERTY(finding, it == owner.end() || it->second == c,
                          "client %zu's %sdelete of network %u deleted network %u of client %u", c + 1,
                          repeated ? "repeated " : "", p.handle, h, it == owner.end() ? 0 : it->second + 1);
            owner.erase(h);
        }
        for (uint32_t h : added) owner[h] = static_cast<uint32_t>(c);

        const bool done = answer->length >= 1 && answer->data[0] == ServerStatus::Done;
        if (!p.wantsDelete) {
            FUZZ_CHECK(added.size() <= 1, "one add stored %zu networks", added.size());
            const uint32_t answered = done && answer->length >= 3 ? getBe16(answer->data + 1) : 0;
            if (answered != 0) {
                const auto it = owner.find(answered);
                FUZZ_PROPERTY(finding, it != owner.end() && it->second == c,
                              "client %zu's %sadd was answered with network %u, which client %u stored", c + 1,
                              repeated ? "repeated " : "", answered, it == owner.end() ? 0 : it->second + 1);
            }
            if (repeated && p.carriedOut) {
                FUZZ_PROPERTY("link-repeat", added.empty() && answered == p.madeByFirst,
                              "client %zu's repeated add was answered with %u and stored %zu more; "
                              "its first sending stored %u",
                              c + 1, answered, added.size(), p.madeByFirst);
            }
            if (!p.carriedOut && !added.empty()) {
                p.madeByFirst = *added.begin();
                p.carriedOut = true;
            }
        }
        if (fate == Answered) {
            if (done && p.wantsDelete) believes[c].erase(p.handle);
            if (done && !p.wantsDelete && answer->length >= 3) believes[c].insert(getBe16(answer->data + 1));
            pending[c].reset();
            continue;
        }
        if (fate == AnswerLostServerGone) server = std::make_unique<Server>(l);
    }

    // Each stored network is one client's, and that client knows it; no client believes in one that went.
    const auto stored = storedNetworks();
    const char* finding = anyRepeat ? "link-repeat" : "";
    for (const auto& [h, what] : stored) {
        const bool first = believes[0].count(h) != 0;
        const bool second = believes[1].count(h) != 0;
        FUZZ_PROPERTY(finding, first != second, "network %u (%s) is believed by %s", h, what.first.c_str(),
                      first ? "both clients" : "no client");
    }
    for (std::size_t c = 0; c < 2; ++c) {
        for (uint32_t h : believes[c]) {
            FUZZ_PROPERTY(finding, stored.count(h) != 0, "client %zu believes in network %u, which is gone", c + 1, h);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        run(data, size);
    } catch (const ostrel::fuzz::AwaitedFinding&) {
    }
    return 0;
}
