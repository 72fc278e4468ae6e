/*
 * Loads integer and text settings from an INI section or a registry key, and refuses any value
 * that fails its rule, holds a NUL byte, has the wrong registry type or is too long, logging a
 * warning when a log is given. StoredValues puts the source behind readers that hand back text.
 * Registry integers are therefore turned back into decimal text and checked by the same INI
 * integer parser as file values. StoredList reads a group of values as one: the first refusal is
 * logged once, naming what stays as it was, and every later read of that list gives nothing.
 */
#include "services/stored_setting.h"

#include <algorithm>

#include "platform/ini.h"
#include "platform/registry.h"
#include "services/ini_text.h"
#include "services/log.h"

#include <cstdint>

namespace ostrel::vessolt {

namespace {

// "<where> <key>=<value> was not loaded (the settings page accepts ...)", or nothing when the value is
// absent or accepted.
std::optional<std::string> refusal(const std::optional<std::string>& text, std::string_view where,
                                   std::string_view key, const StoredRule& rule, std::optional<int32_t>& value) {
    // value is cleared first, so a refused or absent setting never leaves an earlier value behind;
    // an absent text is no refusal at all and gives no line.
    value.reset();
    if (!text)
        return std::nullopt;
    const std::optional<int32_t> parsed = platform::parseIniInteger(*text);
    // A rule without an accepts function refuses every value, even one that parses.
    if (parsed && rule.accepts && rule.accepts(*parsed)) {
        value = parsed;
        return std::nullopt;
    }
    // For where "[Display]", key "Width" and text "abc" under rangeRule(1, 10), the line reads
    // "[Display] Width=abc was not loaded (the settings page accepts 1 to 10)".
    return std::string(where) + " " + std::string(key) + "=" + *text +
           " was not loaded (the settings page accepts " + rule.accepted + ")";
}

} // namespace

std::optional<int32_t> takeStoredInteger(const std::optional<std::string>& text, std::string_view where,
                                         std::string_view key, const StoredRule& rule, TLog* log) {
    std::optional<int32_t> value;
    if (const auto line = refusal(text, where, key, rule, value); line && log != nullptr)
        log->Add("Warning: " + *line);
    return value;
}

std::string fileSectionPlace(std::string_view section) { return "[" + std::string(section) + "]"; }

std::string registryKeyPlace(std::string_view path) {
    // Keys are named below the user's root, as everywhere else: without a leading backslash.
    path.remove_prefix(std::min(path.find_first_not_of('\\'), path.size()));
    return "Registry key " + std::string(path) + ":";
}

void noteDamagedRegistryKey(const platform::RegistryKey& key, TLog* log) {
    (void)key.values();
    if (log != nullptr && !key.lastError().empty())
        log->Add("Warning: " + registryKeyPlace(key.path()) + " " + key.lastError() +
                 "; its settings keep their defaults");
}

namespace {

const char* typeName(platform::RegistryType type) {
    switch (type) {
    case platform::RegistryType::Integer: return "a number";
    case platform::RegistryType::String: return "a string";
    case platform::RegistryType::Binary: return "binary data";
    }
    return "unknown";
}

std::optional<platform::RegistryValue> readTyped(const platform::RegistryKey& key, std::string_view name,
                                                 platform::RegistryType wanted, TLog* log) {
    auto value = key.readValue(name);
    // A missing value passes through unlogged; only a value of the wrong type is refused and
    // turned into nullopt.
    if (!value || value->type == wanted)
        return value;
    if (log != nullptr)
        log->Add("Warning: " + registryKeyPlace(key.path()) + " " + std::string(name) + " holds " +
                 typeName(value->type) + " where " + typeName(wanted) + " belongs and was not loaded");
    return std::nullopt;
}

} // namespace

std::optional<int32_t> readRegistryInteger(const platform::RegistryKey& key, std::string_view name, TLog* log) {
    const auto value = readTyped(key, name, platform::RegistryType::Integer, log);
    return value ? std::optional(value->integer) : std::nullopt;
}

std::optional<std::string> readRegistryString(const platform::RegistryKey& key, std::string_view name, TLog* log) {
    auto value = readTyped(key, name, platform::RegistryType::String, log);
    return value ? std::optional(std::move(value->text)) : std::nullopt;
}

StoredRule flagRule() {
    return {[](int64_t v) { return v == 0 || v == 1; }, "0 or 1"};
}

StoredRule rangeRule(int64_t min, int64_t max) {
    // The accepted text is also the wording of the warning: rangeRule(0, 5) gives "0 to 5".
    return {[min, max](int64_t v) { return v >= min && v <= max; }, std::to_string(min) + " to " + std::to_string(max)};
}

StoredRule anyIntegerRule() { return rangeRule(INT32_MIN, INT32_MAX); }

StoredValues fileValues(const platform::IniFile& file, std::string section, TLog* log) {
    // The file is captured by reference, so it must outlive the returned readers; the section is
    // copied. The key check makes an absent key read as nullopt, which lets StoredList tell a
    // missing key from a present one.
    auto read = [&file, section](const std::string& key) -> std::optional<std::string> {
        if (!file.keyExists(section, key))
            return std::nullopt;
        return readIniText(file, section, key);
    };
    return {fileSectionPlace(section), read, read, log};
}

StoredValues registryValues(const platform::RegistryKey& key, std::string where, TLog* log) {
    return {std::move(where),
            [&key, log](const std::string& name) -> std::optional<std::string> {
                // The integer is turned back into decimal text so that it passes the same
                // parseIniInteger check as file text. A value of the wrong type is already logged
                // by readTyped and reads as absent here. The key is captured by reference and must
                // outlive the readers.
                const auto value = readRegistryInteger(key, name, log);
                return value ? std::optional(std::to_string(*value)) : std::nullopt;
            },
            [&key, log](const std::string& name) { return readRegistryString(key, name, log); }, log};
}

namespace {

std::string nulRefusal(std::string_view where, std::string_view key) {
    return std::string(where) + " " + std::string(key) + " holds a NUL byte and was not loaded";
}

} // namespace

std::optional<std::string> StoredValues::wholeText(const std::string& key) const {
    std::optional<std::string> value = text(key);
    if (!value || value->find('\0') == std::string::npos)
        return value;
    if (log != nullptr)
        log->Add("Warning: " + nulRefusal(where, key));
    return std::nullopt;
}

void StoredList::refuse(const std::string& line) {
    // Only the first refusal of a list is logged; whole_ then stays false, so every later read
    // returns nullopt without further warnings.
    if (whole_ && values_.log != nullptr)
        values_.log->Add("Warning: " + line + ": " + what_ + " stays as it was");
    whole_ = false;
}

void StoredList::missing(const std::string& key) { refuse(values_.where + " " + key + " is missing"); }

std::optional<int32_t> StoredList::taken(const std::optional<std::string>& text, const std::string& key,
                                         const StoredRule& rule) {
    std::optional<int32_t> value;
    if (const auto line = refusal(text, values_.where, key, rule, value))
        refuse(*line);
    return value;
}

std::optional<int32_t> StoredList::count(const std::string& key, int32_t max) {
    // An absent count is no refusal here, unlike in number: it yields nullopt and the list stays
    // whole.
    return whole_ ? taken(values_.integer(key), key, rangeRule(0, max)) : std::nullopt;
}

std::optional<int32_t> StoredList::number(const std::string& key, const StoredRule& rule) {
    if (!whole_)
        return std::nullopt;
    const std::optional<std::string> text = values_.integer(key);
    // A missing key refuses the list; taken then returns nullopt for the absent text.
    if (!text)
        missing(key);
    return taken(text, key, rule);
}

std::optional<int32_t> StoredList::numberIfPresent(const std::string& key, const StoredRule& rule) {
    return whole_ ? taken(values_.integer(key), key, rule) : std::nullopt;
}

std::optional<std::string> StoredList::text(const std::string& key, std::size_t maxBytes) {
    if (!whole_)
        return std::nullopt;
    std::optional<std::string> text = values_.text(key);
    if (!text)
        missing(key);
    return limited(std::move(text), key, maxBytes);
}

std::optional<std::string> StoredList::textIfPresent(const std::string& key, std::size_t maxBytes) {
    return whole_ ? limited(values_.text(key), key, maxBytes) : std::nullopt;
}

std::optional<std::string> StoredList::limited(std::optional<std::string> text, const std::string& key,
                                               std::size_t maxBytes) {
    if (text && text->find('\0') != std::string::npos)
        refuse(nulRefusal(values_.where, key));
    else if (text && text->size() > maxBytes)
        // A path cut short would name another file.
        refuse(values_.where + " " + key + " is longer than " + std::to_string(maxBytes) +
               " bytes and was not loaded");
    // Text is handed back only while the list is still whole, so a refusal here, a missing key or
    // any earlier refusal yields nullopt.
    return whole_ ? text : std::nullopt;
}

} // namespace ostrel::vessolt
