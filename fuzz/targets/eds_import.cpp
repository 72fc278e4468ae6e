// EDS and DCF import. Input: a flags byte (bit 0: the file is made larger than the readers' bound by
// padding it), then the data sheet's bytes.
// What a user expects: the node's object list is what the data sheet gives, read here by the import's
// rules with a reader of this target's own: its dummies, and of each object its object lists name
// within their counts the entry of a plain object, the count and compact sub-objects up to their
// number, or the sub-objects whose sections it has, no more than it says it has; with their names
// (whole UTF-8 characters within their field) and mapped types; a count or code present but not a
// number within its bound leaves out what depends on it and is counted in the log's line; no other
// node's list changes; a file above the size bound is not read, and the log says so.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_files.h"
#include "network/symbols.h"
#include "platform/regular_file.h"
#include "services/log.h"
#include "services/user_prompt.h"

namespace {

using namespace ostrel::vessolt;
using ostrel::fuzz::digitsIn;
using ostrel::fuzz::scratch;

constexpr uint8_t kNode = 5;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = fold(c);
    return out;
}

std::string_view trimmed(std::string_view t) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

// The data sheet as an INI file: "[name]" lines open sections (text after "]" aside), "key=value"
// lines split at the first "=", ";" lines are comments; names without regard to letter case; the
// first occurrence of a key wins; a section exists when it holds a key.
class Sheet {
public:
    explicit Sheet(std::string_view text) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        std::map<std::string, std::string>* current = nullptr;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = trimmed(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                if (const std::size_t close = line.find(']'); close != std::string_view::npos)
                    current = &sections_[folded(trimmed(line.substr(1, close - 1)))];
                continue;
            }
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos || current == nullptr) continue;
            const std::string key = folded(trimmed(line.substr(0, equals)));
            if (!key.empty()) current->try_emplace(key, trimmed(line.substr(equals + 1)));
        }
    }
    [[nodiscard]] bool has(const std::string& section) const {
        const auto s = sections_.find(folded(section));
        return s != sections_.end() && !s->second.empty();
    }
    [[nodiscard]] std::optional<std::string> find(const std::string& section, const std::string& key) const {
        const auto s = sections_.find(folded(section));
        if (s == sections_.end()) return std::nullopt;
        const auto k = s->second.find(folded(key));
        if (k == s->second.end()) return std::nullopt;
        return k->second;
    }
    [[nodiscard]] std::string text(const std::string& section, const std::string& key) const {
        return find(section, key).value_or(std::string());
    }

private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

// An integer key: an optional sign, then decimal digits (a leading 0 is no octal) within 32 bits
// signed, or "0x", "0X" or "$" and hexadecimal digits up to FFFFFFFF, the 32-bit pattern.
std::optional<int64_t> integerKey(std::string_view t) {
    const bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
    if (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X" || t.substr(0, 1) == "$") {
        const auto v = digitsIn(t.substr(t.front() == '$' ? 1 : 2), 16);
        if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
        const auto bits = static_cast<uint32_t>(negative ? 0u - static_cast<uint32_t>(*v) : static_cast<uint32_t>(*v));
        return static_cast<int32_t>(bits);
    }
    const auto v = digitsIn(t, 10);
    if (!v || *v > (negative ? 0x80000000u : 0x7FFFFFFFu)) return std::nullopt;
    return negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
}

// A numeric string: the whole text one unsigned number, "0x"/"0X" hexadecimal, a leading 0 octal,
// else decimal.
std::optional<uint64_t> numericString(std::string_view t) {
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return digitsIn(t.substr(2), 16);
    if (t.size() > 1 && t[0] == '0') return digitsIn(t.substr(1), 8);
    return digitsIn(t, 10);
}

// The data sheet's data type in the system's numbering.
int32_t mapped(uint64_t type) {
    static constexpr std::pair<uint64_t, int32_t> kTypes[] = {
        {0x01, 1},  {0x02, 2},  {0x03, 3},  {0x04, 5},  {0x05, 10}, {0x06, 11}, {0x07, 13}, {0x08, 18}, {0x09, 20},
        {0x0A, 21}, {0x0B, 22}, {0x0C, 23}, {0x0D, 24}, {0x0F, 25}, {0x10, 4},  {0x11, 19}, {0x12, 6},  {0x13, 7},
        {0x14, 8},  {0x15, 9},  {0x16, 12}, {0x18, 14}, {0x19, 15}, {0x1A, 16}, {0x1B, 17}};
    for (const auto& [eds, code] : kTypes)
        if (eds == type) return code;
    return -1;
}

std::string hex4(uint32_t index, const char* suffix = "") {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%s", index, suffix);
    return name;
}

// A name as its field holds it: at most 99 bytes, cut before a character that would not fit whole.
std::string cut(std::string name) {
    if (name.size() <= kNameField - 1) return name;
    std::size_t end = kNameField - 1;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

// What the import makes of the sheet: the entries by index and sub-index, the objects it read and
// the problems it counts (numbers it could not use, listed objects without a section).
struct Expected {
    std::map<std::pair<uint32_t, unsigned>, ODEntry> entries;
    std::size_t objects = 0;
    std::size_t problems = 0;
};

Expected expectedOf(const Sheet& sheet) {
    Expected e;
    // A count: missing 0; present, a usable integer key from 0 to `limit`, else a problem (nullopt).
    const auto count = [&](const std::string& section, const std::string& key, int64_t limit) -> std::optional<int64_t> {
        const auto text = sheet.find(section, key);
        if (!text) return 0;
        const auto v = integerKey(*text);
        if (v && *v >= 0 && *v <= limit) return *v;
        ++e.problems;
        return std::nullopt;
    };
    // A code: missing nullopt; present, a numeric string up to `limit`, else a problem (nullopt).
    const auto code = [&](const std::string& section, const std::string& key, uint64_t limit) -> std::optional<uint64_t> {
        const auto text = sheet.find(section, key);
        if (!text) return std::nullopt;
        const auto v = numericString(*text);
        if (v && *v <= limit) return *v;
        ++e.problems;
        return std::nullopt;
    };
    const auto typeOf = [&](const std::string& section) {
        const auto type = code(section, "DataType", 0xFFFF);
        return type ? mapped(*type) : -1;
    };
    const auto add = [&](uint32_t index, unsigned sub, const std::string& name, const std::string& subName, int32_t type) {
        e.entries[{index, sub}] = ODEntry{index, static_cast<uint8_t>(sub), cut(name), cut(subName), type};
    };
    static constexpr const char* kDummies[] = {"BOOLEAN", "INTEGER8", "INTEGER16", "INTEGER32",
                                               "UNSIGNED8", "UNSIGNED16", "UNSIGNED32"};
    for (uint32_t type = 1; type <= 7; ++type)
        if (count("DummyUsage", "Dummy000" + std::to_string(type), INT32_MAX).value_or(0) != 0)
            add(type, 0, kDummies[type - 1], {}, 13);
    for (const char* list : {"MandatoryObjects", "OptionalObjects", "ManufacturerObjects"}) {
        const int64_t listed = count(list, "SupportedObjects", 0xFFFF).value_or(0);
        for (int64_t i = 1; i <= listed; ++i) {
            const auto index = static_cast<uint32_t>(code(list, std::to_string(i), 0xFFFF).value_or(0));
            if (index == 0) continue;
            ++e.objects;
            const std::string section = hex4(index);
            if (!sheet.has(section)) ++e.problems;
            const std::string name = cut(sheet.text(section, "ParameterName"));
            const auto subNumber = count(section, "SubNumber", 255);
            const auto compact = count(section, "CompactSubObj", 254);
            if (!subNumber || !compact) continue;
            if (*subNumber == 0 && *compact == 0) {
                add(index, 0, name, {}, typeOf(section));
            } else if (*subNumber == 0) {
                add(index, 0, name, "NrOfObjects", 10);
                const int32_t type = typeOf(section);
                for (int64_t sub = 1; sub <= *compact; ++sub) {
                    std::string subName = sheet.text(hex4(index, "Name"), std::to_string(sub));
                    add(index, static_cast<unsigned>(sub), name, subName.empty() ? name + std::to_string(sub) : subName, type);
                }
            } else {
                int64_t added = 0;
                for (unsigned sub = 0; sub <= 254 && added < *subNumber; ++sub) {
                    char subSection[40];
                    std::snprintf(subSection, sizeof subSection, "%04xsub%x", index, sub);
                    if (!sheet.has(subSection)) continue;
                    add(index, sub, name, sheet.text(subSection, "ParameterName"), typeOf(subSection));
                    ++added;
                }
            }
        }
    }
    return e;
}

bool wholeUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

bool logged(const TLog& log, const std::string& text) {
    for (int32_t i = 0; i < log.GetLineCount(); ++i)
        if (log.GetLine(i).find(text) != std::string::npos) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RecordingPrompt prompt;
    static TSymbols symbols(prompt);
    symbols.ClearAll();
    TLog log;  // one per input: what a run keeps alive would make every run look like a leak
    symbols.SetLog(&log);
    struct Detach {
        TSymbols& s;
        ~Detach() { s.SetLog(nullptr); }
    } detach{symbols};

    ostrel::fuzz::InputReader in(data, size);
    const uint8_t flags = in.byte();
    const std::string content = in.rest();
    const std::string path = scratch().write("sheet.eds", content);

    if ((flags & 1) != 0) {
        const auto over = static_cast<off_t>(ostrel::platform::kMaxUserFileBytes + 1 + flags / 2);
        FUZZ_CHECK(::truncate(path.c_str(), over) == 0, "cannot pad the data sheet");
        {
            ostrel::fuzz::QuietStderr quiet;
            symbols.ImportEDS(kNode, path);
        }
        FUZZ_CHECK(symbols.NodeEntries(kNode).empty(), "a data sheet above the size bound was read");
        FUZZ_CHECK(logged(log, "cannot be read"), "the log does not say that the data sheet was not read");
        return 0;
    }

    {
        ostrel::fuzz::QuietStderr quiet;
        symbols.ImportEDS(kNode, path);
    }
    FUZZ_CHECK(prompt.asked().empty(), "the import showed a message");

    // The sheet read here. Its names are compared where the sheet is plain ASCII (the import takes
    // other bytes for Windows-1252 unless they are UTF-8); the keys and numbers that decide are ASCII.
    const Expected expected = expectedOf(Sheet(content));
    bool ascii = true;
    for (const char c : content) ascii = ascii && static_cast<unsigned char>(c) < 0x80;

    const std::vector<ODEntry> entries = symbols.NodeEntries(kNode);
    FUZZ_CHECK(entries.size() == expected.entries.size(), "%zu entries imported, not %zu", entries.size(),
               expected.entries.size());
    for (const ODEntry& entry : entries) {
        const auto it = expected.entries.find({entry.index, entry.subIndex});
        FUZZ_CHECK(it != expected.entries.end(), "entry %04X sub %u is not given by the data sheet", entry.index,
                   entry.subIndex);
        const ODEntry& want = it->second;
        FUZZ_CHECK(entry.dataType == want.dataType, "entry %04X sub %u has type %d, not %d", entry.index,
                   entry.subIndex, entry.dataType, want.dataType);
        FUZZ_CHECK(!ascii || (entry.entryName == want.entryName && entry.subEntryName == want.subEntryName),
                   "entry %04X sub %u is named \"%s\" / \"%s\", not \"%s\" / \"%s\"", entry.index, entry.subIndex,
                   entry.entryName.c_str(), entry.subEntryName.c_str(), want.entryName.c_str(), want.subEntryName.c_str());
        FUZZ_CHECK(entry.entryName.size() < kNameField && entry.subEntryName.size() < kNameField,
                   "a name of %04X sub %u is longer than its field", entry.index, entry.subIndex);
        FUZZ_CHECK(wholeUtf8(entry.entryName) && wholeUtf8(entry.subEntryName),
                   "a name of %04X sub %u is not whole UTF-8", entry.index, entry.subIndex);
    }
    FUZZ_CHECK(symbols.NodeEntries(0).empty() && symbols.NodeEntries(kNode + 1).empty(),
               "the import changed another node's list");
    FUZZ_CHECK((expected.objects == 0) == logged(log, "no objects found"), "%zu objects read, and the log %s",
               expected.objects, expected.objects == 0 ? "does not say none were found" : "says none were found");
    const std::string incomplete = "incomplete: " + std::to_string(expected.problems) + " problem(s)";
    FUZZ_CHECK(expected.problems == 0 ? !logged(log, "incomplete:") : logged(log, incomplete),
               "the log does not say \"%s\"", incomplete.c_str());
    return 0;
}
