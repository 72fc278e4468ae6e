// Registry values. Input: a mode byte, then in mode 0 the length of a key's values file (2 bytes) and
// its bytes; in mode 1 what the values file written here holds: a damage (1 byte) and its place (2
// bytes), a count of values (1 byte) and each value: a kind and a writing style byte, a name ended by
// a 0 byte and the data (1 byte of length, then the bytes). Then a key name ended by a 0 byte, then
// changes: a kind byte, a value name ended by a 0 byte and the data (2 bytes of length, then the
// bytes).
// What a user expects: a values file written by the format reads as the values written into it, and
// one damaged in a way the format tells (cut short, a wrong count, a name twice, a line that is no
// value, other line ends) is said to be damaged, not half read; any file reads either whole or as
// damaged; written values read back the same, from a key opened afresh, in the order first written and
// with the spelling first written; a damaged file is set aside, not lost; a key named in other letter
// case is the same key.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "platform/regular_file.h"
#include "platform/registry.h"

namespace {

using ostrel::fuzz::scratch;
using namespace ostrel::platform;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string swapCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string hexByte(uint8_t byte, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    return {digits[byte >> 4], digits[byte & 0x0F]};
}

// A name or string as the values file holds it: '%', tab, line ends and the other control
// characters as %XX; any other byte may be written so too. Hexadecimal digits in either case.
std::string escaped(std::string_view text, uint8_t style) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        const bool must = c < 0x20 || c == 0x7F || c == '%';
        const bool may = (style & 1) != 0 && (i + style / 4) % 3 == 0;
        if (must || may) {
            out += '%';
            out += hexByte(c, (style & 2) != 0);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A values file written here by the format: a header line, a "type<TAB>name<TAB>data" line per value
// (i: a decimal 32-bit integer, s: a string, b: binary data as pairs of hexadecimal digits), "end
// <count>", every line ended by LF, no name twice in any letter case. With a damage the format
// tells apart, the values are nullopt.
struct Written {
    std::string file;
    std::optional<std::vector<RegistryValue>> values;
};

Written writtenFile(ostrel::fuzz::InputReader& in) {
    const uint8_t damage = in.byte() % 6;
    const uint32_t at = in.byte() | static_cast<uint32_t>(in.byte()) << 8;
    const std::size_t count = in.byte() % 16;
    struct Line {
        char type;
        std::string name, data;
        bool tabBeforeData = true;
    };
    std::vector<RegistryValue> values;
    std::vector<Line> lines;
    for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        const uint8_t kind = in.byte(), style = in.byte();
        RegistryValue v;
        v.name = in.upTo(std::string_view("\0", 1));
        const std::string data = in.text(in.byte());
        bool twice = false;
        for (const RegistryValue& earlier : values) twice = twice || sameName(earlier.name, v.name);
        if (twice) continue;
        Line line{"isb"[kind % 3], escaped(v.name, style), {}, true};
        if (kind % 3 == 0) {
            v.type = RegistryType::Integer;
            uint32_t bits = 0;
            for (std::size_t k = 0; k < 4 && k < data.size(); ++k) bits |= static_cast<uint32_t>(static_cast<uint8_t>(data[k])) << (8 * k);
            v.integer = static_cast<int32_t>(bits);
            line.data = std::to_string(v.integer);
        } else if (kind % 3 == 1) {
            v.type = RegistryType::String;
            v.text = data;
            line.data = escaped(data, style);
        } else {
            v.type = RegistryType::Binary;
            v.binary.assign(data.begin(), data.end());
            for (const uint8_t b : v.binary) line.data += hexByte(b, (style & 2) != 0);
        }
        values.push_back(std::move(v));
        lines.push_back(std::move(line));
    }
    std::optional<std::vector<RegistryValue>> read = values;
    std::size_t end = lines.size();
    const std::size_t j = lines.empty() ? 0 : at % lines.size();
    if (damage == 2) {  // a wrong count
        const std::size_t off = 1 + at % 3;
        end = (at & 4) != 0 && end >= off ? end - off : end + off;
        read.reset();
    } else if (damage == 3 && !lines.empty()) {  // a name twice, in other letter case
        lines.push_back({lines[j].type, swapCase(lines[j].name), lines[j].data, true});
        end = lines.size();
        read.reset();
    } else if (damage == 4 && !lines.empty()) {  // a line that is no value
        Line& l = lines[j];
        const char type = l.type;
        switch ((at / lines.size()) % 7) {
        case 0: l.type = 'x'; break;
        case 1: l.data += '\t'; break;
        case 2: l.name.insert(0, "\x01"); break;
        case 3: l.name += "%G0"; break;
        case 4: l.data = type == 'i' ? "2147483648" : type == 's' ? "\x1F" : l.data + "A"; break;
        case 5: l.data = type == 'i' ? "+5" : type == 's' ? l.data + "%" : "G0"; break;
        default: l.tabBeforeData = false; break;
        }
        read.reset();
    }
    std::string file = "ostrel-registry 1\n";
    for (const Line& l : lines) {
        file += l.type;
        file += '\t';
        file += l.name;
        if (l.tabBeforeData) file += '\t';
        file += l.data;
        file += '\n';
    }
    file += "end " + std::to_string(end) + "\n";
    if (damage == 1) {  // cut short
        file.resize(at % file.size());
        read.reset();
    } else if (damage == 5) {  // CR LF line ends
        std::string crlf;
        for (const char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        file = crlf;
        read.reset();
    }
    return {file, read};
}

std::vector<RegistryValue>::iterator find(std::vector<RegistryValue>& values, std::string_view name) {
    for (auto it = values.begin(); it != values.end(); ++it)
        if (sameName(it->name, name)) return it;
    return values.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    std::filesystem::remove_all(ostrel::fuzz::scratchRegistry(), ec);
    ostrel::fuzz::InputReader in(data, size);
    const bool known = (in.byte() & 1) != 0;
    std::string file;
    std::optional<std::vector<RegistryValue>> inFile;
    if (known) {
        Written written = writtenFile(in);
        file = std::move(written.file);
        inFile = std::move(written.values);
    } else {
        const std::size_t length = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
        file = in.text(length);
    }
    std::string keyName = in.upTo(std::string_view("\0", 1));
    // One key below a fixed parent; "\" separates keys and is no part of a name.
    for (char& c : keyName)
        if (c == '\\') c = '_';
    const std::string path = "Software\\Fuzz\\" + (keyName.empty() ? std::string("key") : keyName);

    std::string error;
    auto key = RegistryKey::create(RegistryRoot::CurrentUser, path, &error);
    if (!key) {
        // Only a name the file system cannot hold as a folder is refused.
        FUZZ_CHECK(error.find("too long") != std::string::npos, "key %s was not created: %s", path.c_str(),
                   error.c_str());
        return 0;
    }
    std::filesystem::path folder;
    for (const auto& entry : std::filesystem::directory_iterator(scratch().file("registry/HKEY_CURRENT_USER/Software/Fuzz"), ec))
        folder = entry.path();
    FUZZ_CHECK(!folder.empty(), "key %s has no folder", path.c_str());
    ostrel::fuzz::writeFile(folder / ".values", file);

    // What the file holds is what a key opened afresh reads, in any letter case of its name; a file
    // of unknown making reads whole, no name twice, or as damaged.
    const std::string otherCase = swapCase(path);
    {
        auto reader = RegistryKey::open(RegistryRoot::CurrentUser, otherCase, &error);
        FUZZ_CHECK(reader != nullptr, "key %s is not found as %s: %s", path.c_str(), otherCase.c_str(), error.c_str());
        const std::vector<RegistryValue> values = reader->values();
        if (!known && reader->lastError().empty()) {
            std::set<std::string> names;
            for (const RegistryValue& v : values) {
                std::string name = v.name;
                for (char& c : name) c = fold(c);
                FUZZ_CHECK(names.insert(name).second, "\"%s\" was read twice", v.name.c_str());
            }
            inFile = values;  // where the changes below start
        }
        if (inFile) {
            FUZZ_CHECK(reader->lastError().empty(), "a sound values file read as damaged: %s", reader->lastError().c_str());
            FUZZ_CHECK(values == *inFile, "the values read (%zu) differ from the file's (%zu)", values.size(), inFile->size());
        } else {
            FUZZ_CHECK(values.empty(), "%zu values were taken from a damaged file", values.size());
            FUZZ_CHECK(!reader->lastError().empty(), "a damaged values file read without a word");
        }
    }

    std::vector<RegistryValue> model = inFile.value_or(std::vector<RegistryValue>{});
    bool changed = false;
    while (!in.empty()) {
        const uint8_t kind = in.byte();
        const std::string name = in.upTo(std::string_view("\0", 1));
        const std::size_t n = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
        const std::string bytes = in.text(n % 512);
        RegistryValue value;
        value.name = name;
        switch (kind % 4) {
        case 0:
            value.type = RegistryType::Integer;
            for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
                value.integer |= static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i));
            FUZZ_CHECK(key->writeInteger(name, value.integer), "writing an integer was refused");
            break;
        case 1:
            value.type = RegistryType::String;
            value.text = bytes;
            FUZZ_CHECK(key->writeString(name, bytes), "writing a string was refused");
            break;
        case 2:
            value.type = RegistryType::Binary;
            value.binary.assign(bytes.begin(), bytes.end());
            FUZZ_CHECK(key->writeBinary(name, bytes.data(), bytes.size()), "writing binary data was refused");
            break;
        default: {
            const auto it = find(model, name);
            FUZZ_CHECK(key->deleteValue(name) == (it != model.end()), "deleting \"%s\" %s", name.c_str(),
                       it != model.end() ? "failed" : "found a value that is not there");
            if (it != model.end()) {
                model.erase(it);
                changed = true;
            }
            FUZZ_CHECK(!key->valueExists(name), "\"%s\" is still there after its deletion", name.c_str());
            continue;
        }
        }
        changed = true;
        if (const auto it = find(model, name); it != model.end()) {
            value.name = it->name;  // the spelling first written stays
            *it = value;
        } else {
            model.push_back(value);
        }
        const auto seen = key->readValue(name);
        FUZZ_CHECK(seen && *seen == value, "\"%s\" does not read back as written before the flush", name.c_str());
    }
    FUZZ_CHECK(key->flush(), "the changes were not stored: %s", key->lastError().c_str());
    if (!inFile && changed) {
        // The damaged file is kept beside the key for inspection, byte for byte.
        FUZZ_CHECK(key->lastError().find("kept as") != std::string::npos, "a damaged file was replaced without a word");
        std::string kept, why;
        FUZZ_CHECK(readRegularFile((folder / ".values.corrupt").string(), kept, why) && kept == file,
                   "the damaged file was not kept as it was");
    }
    key.reset();

    auto reader = RegistryKey::open(RegistryRoot::CurrentUser, otherCase, &error);
    FUZZ_CHECK(reader != nullptr, "key %s is gone: %s", path.c_str(), error.c_str());
    const std::vector<RegistryValue> values = reader->values();
    // A damaged file stays as it was until a change replaces it.
    FUZZ_CHECK(reader->lastError().empty() == (inFile || changed), "the values read after the changes: \"%s\"",
               reader->lastError().c_str());
    FUZZ_CHECK(values == model, "the values read (%zu) differ from the values written (%zu)", values.size(), model.size());
    return 0;
}
