#pragma once
// What the program should take from a stored list, written from the rules of each store rather than
// from the readers: which values a row needs, which it can do without and what they default to, and
// what a value that is present but cannot be used does. Shared by the readers' tests and the test
// configuration fuzz target. A store is given as its present values by name.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test::readrules {

using Values = std::map<std::string, std::string>;

// A list the store gives, or the key that keeps the program's list as it was (the log names it).
template <class List>
struct Read {
    std::optional<List> list;
    std::string refusedKey;
    bool refused() const { return !refusedKey.empty(); }
};

// An integer as an INI file holds one: blanks around it, an optional sign, decimal digits or
// hexadecimal ones after "0x", "0X" or "$" (the value's 32 bits, so 0xFFFFFFFF is -1); nothing else,
// and nothing beyond 32 bits.
inline std::optional<int32_t> integer(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t at = 0;
    while (at < text.size() && blank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int base = 10;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    } else if (text.compare(at, 1, "$") == 0) {
        base = 16;
        at += 1;
    }
    if (at == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > int64_t(1) << 32) return std::nullopt;
    }
    if (base == 16) {
        if (value > UINT32_MAX) return std::nullopt;
        const uint32_t bits = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        return static_cast<int32_t>(bits);
    }
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

inline std::optional<std::string> find(const Values& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
}

// A text the program can hold whole: a NUL byte would end it early.
inline bool whole(const std::string& text) { return text.find('\0') == std::string::npos; }

// The name fields hold 99 bytes: a longer text reaches them as a prefix cut on a character boundary.
inline bool fitsField(const std::string& given, const std::string& held) {
    if (given.size() <= 99) return held == given;
    return held.size() <= 99 && held.size() + 4 > 99 && given.compare(0, held.size(), held) == 0;
}

// One row of the node table.
struct NodeRow {
    int32_t nodeId = 0;
    std::string name, eds, simProduct, setupFile, simLibrary, simIO;
    int32_t useSimProduct = 0;
};

// The network table of the "networkconfig" values. A row needs its node id (1 to 127), name and EDS
// path (at most 259 bytes); each simulation value is read only when present (texts empty and the flag
// 0 otherwise; the paths at most 259 bytes, the flag any integer). The count is 0 to 128; the
// registry without one holds no rows, a file without one keeps the table (named when the section
// holds other values).
inline Read<std::vector<NodeRow>> nodeTable(const Values& v, bool fromFile) {
    Read<std::vector<NodeRow>> out;
    const auto total = find(v, "totalnodes");
    if (!total) {
        if (!fromFile) out.list.emplace();
        return {out.list, fromFile && !v.empty() ? "totalnodes" : ""};
    }
    const auto count = integer(*total);
    if (!count || *count < 0 || *count > 128) return {std::nullopt, "totalnodes"};
    std::vector<NodeRow> rows;
    for (int32_t i = 0; i < *count; ++i) {
        const std::string n = std::to_string(i);
        NodeRow row;
        for (const char* key : {"nodeid", "nodename", "nodeeds"})
            if (!find(v, key + n)) return {std::nullopt, key + n};
        const auto id = integer(*find(v, "nodeid" + n));
        if (!id || *id < 1 || *id > 127) return {std::nullopt, "nodeid" + n};
        row.nodeId = *id;
        const std::pair<const char*, std::string NodeRow::*> texts[] = {
            {"nodename", &NodeRow::name},          {"nodeeds", &NodeRow::eds},
            {"nodesimproduct", &NodeRow::simProduct}, {"nodesetupfile", &NodeRow::setupFile},
            {"nodesimdll", &NodeRow::simLibrary},  {"nodesimio", &NodeRow::simIO}};
        for (const auto& [key, field] : texts) {
            const std::string text = find(v, key + n).value_or("");
            const bool path = field != &NodeRow::name && field != &NodeRow::simProduct;
            if (!whole(text) || (path && text.size() > 259)) return {std::nullopt, key + n};
            row.*field = text;
        }
        if (const auto flag = find(v, "nodeusesimproduct" + n)) {
            if (!integer(*flag)) return {std::nullopt, "nodeusesimproduct" + n};
            row.useSimProduct = *integer(*flag);
        }
        rows.push_back(row);
    }
    out.list = rows;
    return out;
}

// The test order: each test's id and enabled flag in list order.
using Order = std::vector<std::pair<int32_t, bool>>;

// The "Test Manager" values over the program's list. "testnum" is 0 to 100; at each position below it
// "testid" + j (missing: no id there) and "testenabled" + j (missing: enabled; else 0 or 1). Each
// position i moves the test with its id there; a test then takes the flag of the first position
// naming it, and a test no position names is enabled. A file without "testnum" keeps the order; the
// registry without one moves by the ids at the list's positions and enables every test.
inline Read<Order> testOrder(Order tests, const Values& v, bool fromFile) {
    const auto testnum = find(v, "testnum");
    if (!testnum && fromFile) return {std::nullopt, v.empty() ? "" : "testnum"};
    int32_t positions = static_cast<int32_t>(tests.size());
    if (testnum) {
        const auto count = integer(*testnum);
        if (!count || *count < 0 || *count > 100) return {std::nullopt, "testnum"};
        positions = *count;
    }
    std::vector<int32_t> ids(static_cast<std::size_t>(positions), 0);
    std::vector<bool> flags(static_cast<std::size_t>(positions), true);
    for (int32_t j = 0; j < positions; ++j) {
        const std::string n = std::to_string(j);
        if (const auto id = find(v, "testid" + n)) {
            if (!integer(*id)) return {std::nullopt, "testid" + n};
            ids[static_cast<std::size_t>(j)] = *integer(*id);
        }
        if (const auto flag = find(v, "testenabled" + n); flag && testnum) {
            const auto on = integer(*flag);
            if (!on || (*on != 0 && *on != 1)) return {std::nullopt, "testenabled" + n};
            flags[static_cast<std::size_t>(j)] = *on == 1;
        }
    }
    for (std::size_t i = 0; i < tests.size() && i < ids.size(); ++i) {
        const auto named = std::find_if(tests.begin(), tests.end(), [&](const auto& t) { return t.first == ids[i]; });
        if (ids[i] != 0 && named != tests.end()) std::swap(tests[i], *named);
    }
    for (auto& [id, enabled] : tests) {
        const auto at = std::find(ids.begin(), ids.end(), id);
        enabled = at == ids.end() || flags[static_cast<std::size_t>(at - ids.begin())];
    }
    return {tests, {}};
}

// A timing test's periods. "manualtestcycles" is 0 to 40; "manualtime" + i below it is a period from
// 1 to `maxPeriod` ms, and a missing one keeps the test's own period in that place (none beyond the
// test's own list). Without the count the periods stay ("manualtime0" alone is named).
inline Read<std::vector<uint32_t>> periods(const std::vector<uint32_t>& own, const Values& v, int64_t maxPeriod) {
    const auto text = find(v, "manualtestcycles");
    if (!text) return {std::nullopt, find(v, "manualtime0") ? "manualtestcycles" : ""};
    const auto count = integer(*text);
    if (!count || *count < 0 || *count > 40) return {std::nullopt, "manualtestcycles"};
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < *count; ++i) {
        const std::string key = "manualtime" + std::to_string(i);
        const auto given = find(v, key);
        const auto period = given ? integer(*given) : std::nullopt;
        if (given && (!period || *period < 1 || *period > maxPeriod)) return {std::nullopt, key};
        if (!given && static_cast<std::size_t>(i) >= own.size()) return {std::nullopt, key};
        out.push_back(given ? static_cast<uint32_t>(*period) : own[static_cast<std::size_t>(i)]);
    }
    return {out, {}};
}

} // namespace ostrel::test::readrules
