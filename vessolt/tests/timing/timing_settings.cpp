/*
 * Reads and writes a timing test's settings as named integer and text values, both in a
 * current-user registry key and in one section of a test configuration file. One list of Key
 * entries from keysOf drives both directions: each entry either reaches an integer field through
 * get and set lambdas, points at an expression field, or marks the cycle count that the manualtime
 * periods follow. The registry and the file list the same keys in different orders, and the
 * registry also holds the window placement. On loading, a missing or refused value keeps its
 * field, and the rows are then derived with deriveTimingRows.
 */
#include "timing_settings.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/registry.h"
#include "services/stored_setting.h"
#include "timing_rules.h"

namespace ostrel::vessolt {

namespace {

// One stored value, read and written through the store's integer or text operations.
struct Key {
    std::string name;
    // readKeys and writeKeys check text first, then manualCount, and only otherwise use get, set
    // and value, so a text key needs no lambdas.
    std::function<int32_t(const TimingTestConfig&)> get{};      // integers
    std::function<void(TimingTestConfig&, int32_t)> set{};
    TimingValue value = TimingValue::Flag;  // what the page accepts of an integer
    char (TimingTestConfig::*text)[kTimingExpressionSize] = nullptr;  // expressions
    bool manualCount = false;  // "manualtestcycles": the manualtime keys follow it
};

// Widens the field to int32_t for the store and narrows the stored int32_t back to Field. On
// reading, set runs only after the value has passed the stored rule for `value`.
template <class Field>
Key integerKey(const char* name, Field TimingTestConfig::*field, TimingValue value) {
    return {name, [field](const TimingTestConfig& c) { return static_cast<int32_t>(c.*field); },
            [field](TimingTestConfig& c, int32_t v) { c.*field = static_cast<Field>(v); }, value};
}

// get and set stay empty and value stays Flag; both are unused because text is non-null.
Key textKey(const char* name, char (TimingTestConfig::*field)[kTimingExpressionSize]) {
    Key k{name};
    k.text = field;
    return k;
}

// Adds, for each of kTimingMaxPdos frames, one dlc key and eight data keys. When interleaved,
// frame n of `second` follows frame n of `frames`: phase1rpdo0dlc, phase1rpdo0data0..7,
// phase2rpdo0dlc, phase2rpdo0data0..7, then phase1rpdo1dlc.
void appendFrames(std::vector<Key>& keys, const std::string& prefix,
                  std::array<RPDOFrame, kTimingMaxPdos> TimingTestConfig::*frames, bool interleaved = false,
                  std::array<RPDOFrame, kTimingMaxPdos> TimingTestConfig::*second = nullptr,
                  const std::string& secondPrefix = {}) {
    // f, n and d are captured by value because the lambdas outlive this call inside the returned
    // keys.
    auto one = [&keys](const std::string& pre, std::array<RPDOFrame, kTimingMaxPdos> TimingTestConfig::*f, size_t n) {
        keys.push_back({pre + std::to_string(n) + "dlc",
                        [f, n](const TimingTestConfig& c) { return static_cast<int32_t>((c.*f)[n].dlc); },
                        [f, n](TimingTestConfig& c, int32_t v) { (c.*f)[n].dlc = static_cast<uint8_t>(v); },
                        TimingValue::FrameLength});
        for (size_t d = 0; d < 8; ++d)
            keys.push_back({pre + std::to_string(n) + "data" + std::to_string(d),
                            [f, n, d](const TimingTestConfig& c) { return static_cast<int32_t>((c.*f)[n].data[d]); },
                            [f, n, d](TimingTestConfig& c, int32_t v) { (c.*f)[n].data[d] = static_cast<uint8_t>(v); },
                            TimingValue::FrameByte});
    };
    for (size_t n = 0; n < kTimingMaxPdos; ++n) {
        one(prefix, frames, n);
        if (interleaved)
            one(secondPrefix, second, n);
    }
}

// A separate builder because, in the registry, "TPDO Event" writes this key after the window keys,
// outside keysOf.
Key transmissionTypeKey() {
    return {"tpdotransmissiontype", [](const TimingTestConfig& c) { return static_cast<int32_t>(c.tpdotransmissiontype); },
            [](TimingTestConfig& c, int32_t v) { c.tpdotransmissiontype = static_cast<uint8_t>(v); },
            TimingValue::TransmissionType};
}

// The test's keys in their written order; the registry's order differs from the file's.
std::vector<Key> keysOf(const TimingVariant& v, bool registry) {
    std::vector<Key> keys;
    Key count = integerKey("manualtestcycles", &TimingTestConfig::manualtestcycles, TimingValue::CycleCount);
    count.manualCount = true;
    keys.push_back(count);
    keys.push_back(integerKey("manual_enable", &TimingTestConfig::manual_enable, TimingValue::Flag));
    // In the file, "TPDO Event RPDOs" lists its rpdo frames straight after manual_enable; in the
    // registry they come at the end.
    const bool eventFramesEarly = v.kind == TimingTestKind::TPDOEventRPDOs && !registry;
    if (eventFramesEarly)
        appendFrames(keys, "rpdo", &TimingTestConfig::rpdo);
    if (v.hasSync) {
        keys.push_back(integerKey("syncid", &TimingTestConfig::syncid, TimingValue::SyncId));
        if (v.hasRpdo)
            appendFrames(keys, "rpdo", &TimingTestConfig::rpdo);
    }
    keys.push_back(integerKey("alarm_enable", &TimingTestConfig::alarm_enable, TimingValue::Flag));
    keys.push_back(integerKey("alarm_operation", &TimingTestConfig::alarm_operation, TimingValue::AlarmOperation));
    keys.push_back(textKey("alarm_expression", &TimingTestConfig::alarm_expression));
    keys.push_back(integerKey("ciatr308options", &TimingTestConfig::ciatr308options, TimingValue::Options));
    const auto turnaroundFrames = [&] {
        appendFrames(keys, "phase1rpdo", &TimingTestConfig::phase1rpdo, true, &TimingTestConfig::phase2rpdo,
                     "phase2rpdo");
    };
    // In the file, the turnaround frames follow the options; in the registry they follow the limit
    // keys.
    if (v.isTurnaround && !registry)
        turnaroundFrames();
    keys.push_back(integerKey("limit_enable", &TimingTestConfig::limit_enable, TimingValue::Flag));
    keys.push_back(integerKey("limit_upperlimit", &TimingTestConfig::limit_upperlimit, TimingValue::Limit));
    keys.push_back(integerKey("limit_lowerlimit", &TimingTestConfig::limit_lowerlimit, TimingValue::Limit));
    keys.push_back(textKey("limit_expression", &TimingTestConfig::limit_expression));
    // In the registry, "TPDO Event" writes its transmission type after the window keys.
    if (v.hasTransmissionType && !(registry && v.kind == TimingTestKind::TPDOEvent))
        keys.push_back(transmissionTypeKey());
    if (v.kind == TimingTestKind::TPDOEventRPDOs && registry)
        appendFrames(keys, "rpdo", &TimingTestConfig::rpdo);
    if (v.isTurnaround && registry)
        turnaroundFrames();
    return keys;
}

// Bounds the written count, so that at most kTimingMaxCycles periods are written and a negative
// count writes none.
int32_t clampedCount(int32_t n) {
    return std::clamp(n, 0, kTimingMaxCycles);
}

// Reads every key; a key that is missing or outside the page's rules keeps its field. The periods are
// one list with their count: taken whole or not at all (a missing period keeps the test's own).
void readKeys(TimingTestKind kind, const std::vector<Key>& keys, TimingTestConfig& config, const StoredValues& store,
              bool* periodsRefused) {
    for (const Key& k : keys) {
        if (k.text) {
            if (auto text = store.wholeText(k.name))
                setTimingExpression(config.*k.text, text->c_str());
            continue;
        }
        if (k.manualCount) {
            StoredList periods(store, "the list of periods");
            const std::optional<int32_t> count = periods.count(k.name, kTimingMaxCycles);
            // The periods are read into a copy, so the config changes only if the whole list is
            // accepted.
            auto times = config.manualtime;
            const StoredRule period = timingRule(kind, TimingValue::Period).stored();
            for (int32_t i = 0; count && i < *count; ++i) {
                // A missing period keeps the one the test has in that place; a place beyond the test's
                // own list holds no period the user has seen.
                const std::string name = "manualtime" + std::to_string(i);
                uint32_t& time = times[static_cast<size_t>(i)];
                // If manualtime i is absent, it counts as missing only when place i lies beyond
                // the config's own count or its current period fails the rule. For example, with a
                // stored count of 3 and a config holding 2 valid periods, an absent manualtime2 is
                // missing, while an absent manualtime1 keeps the config's value.
                if (auto t = periods.numberIfPresent(name, period))
                    time = static_cast<uint32_t>(*t);
                else if (periods.whole() && (i >= config.manualtestcycles || !period.accepts(static_cast<int64_t>(time))))
                    periods.missing(name);
            }
            // A stored manualtime0 without a count reports the count itself as missing.
            if (!count && periods.whole() && store.integer("manualtime0"))
                periods.missing(k.name);  // periods without their count
            // Count and periods are replaced together, and only while the list is still whole.
            if (count && periods.whole()) {
                config.manualtestcycles = *count;
                config.manualtime = times;
            }
            // Set only when the count key is among the keys read; otherwise *periodsRefused is
            // left as the caller set it.
            if (periodsRefused != nullptr)
                *periodsRefused = !periods.whole();
            continue;
        }
        // Each other integer is checked against this test kind's rule for its TimingValue; a
        // refused value keeps the field.
        if (const auto value = store.number(k.name, timingRule(kind, k.value).stored()))
            k.set(config, *value);
    }
}

void writeKeys(const std::vector<Key>& keys, const TimingTestConfig& config,
               const std::function<void(const std::string&, int32_t)>& writeInteger,
               const std::function<void(const std::string&, const std::string&)>& writeText,
               TimingSettingsWrite what = TimingSettingsWrite::All) {
    // None writes nothing. AllButPeriods skips only the count and its periods.
    if (what == TimingSettingsWrite::None)
        return;
    for (const Key& k : keys) {
        if (k.text) {
            writeText(k.name, std::string(config.*k.text));
            continue;
        }
        if (k.manualCount) {
            if (what == TimingSettingsWrite::AllButPeriods)
                continue;
            const int32_t n = clampedCount(config.manualtestcycles);
            writeInteger(k.name, n);
            // Only the first n periods are written; later places in manualtime are not stored.
            for (int32_t i = 0; i < n; ++i)
                writeInteger("manualtime" + std::to_string(i), static_cast<int32_t>(config.manualtime[static_cast<size_t>(i)]));
            continue;
        }
        writeInteger(k.name, k.get(config));
    }
}

} // namespace

std::string timingRegistryPath(const TimingVariant& variant) {
    return std::string("\\Software\\Ostrel\\CANopen Norbix Eval\\") + variant.displayName;
}

bool saveTimingSettings(const TimingVariant& variant, const TimingTestConfig& config, const WindowPlacement& window,
                        TimingSettingsWrite what) {
    // If the key cannot be opened or created, the function returns false without writing anything.
    auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, timingRegistryPath(variant));
    if (!key)
        return false;
    const auto writeInteger = [&](const std::string& name, int32_t v) { key->writeInteger(name, v); };
    writeKeys(keysOf(variant, true), config, writeInteger,
              [&](const std::string& name, const std::string& text) { key->writeString(name, text); }, what);
    // A missing state is written as 0. With state 2 the geometry is not written; otherwise each
    // coordinate is written only if the window supplies it.
    const int32_t state = window.state.value_or(0);
    key->writeInteger("windowstate", state);
    if (state != 2) {
        if (window.top)
            key->writeInteger("top", *window.top);
        if (window.left)
            key->writeInteger("left", *window.left);
        if (window.width)
            key->writeInteger("width", *window.width);
        if (window.height)
            key->writeInteger("height", *window.height);
    }
    if (variant.kind == TimingTestKind::TPDOEvent)
        writeKeys({transmissionTypeKey()}, config, writeInteger, {}, what);
    return true;
}

WindowPlacement loadTimingSettings(const TimingVariant& variant, TimingTestConfig& config, TLog* log,
                                   bool* periodsRefused) {
    WindowPlacement window;
    const std::string path = timingRegistryPath(variant);
    auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, path);
    // If the key cannot be opened, the config keeps all its fields and the returned placement is
    // empty.
    if (key) {
        // A value of another type counts as missing, and is named in the log.
        noteDamagedRegistryKey(*key, log);
        std::vector<Key> keys = keysOf(variant, true);
        // Appended last so that the read order matches saveTimingSettings, which writes this key
        // after the window values.
        if (variant.kind == TimingTestKind::TPDOEvent)
            keys.push_back(transmissionTypeKey());
        readKeys(variant.kind, keys, config, registryValues(*key, registryKeyPlace(path), log), periodsRefused);
        window.state = key->readInteger("windowstate");
        // Mirrors the save: with state 2 the geometry is not read.
        if (window.state.value_or(0) != 2) {
            window.top = key->readInteger("top");
            window.left = key->readInteger("left");
            window.width = key->readInteger("width");
            window.height = key->readInteger("height");
        }
    }
    // Runs whether or not the registry key opened, so the rows always match the settings fields.
    deriveTimingRows(config);
    return window;
}

void saveTimingTestConfig(const TimingVariant& variant, const TimingTestConfig& config, platform::IniFile& file,
                          TimingSettingsWrite what) {
    // The section is named by the variant's display name, so each test kind has its own section in
    // one file.
    const std::string section = variant.displayName;
    writeKeys(keysOf(variant, false), config,
              [&](const std::string& name, int32_t v) { file.writeInteger(section, name, v); },
              [&](const std::string& name, const std::string& text) { file.writeString(section, name, text); }, what);
}

void loadTimingTestConfig(const TimingVariant& variant, TimingTestConfig& config, const platform::IniFile& file,
                          TLog* log, bool* periodsRefused) {
    // Uses the file's key order, which for the RPDO and turnaround kinds differs from the
    // registry's.
    readKeys(variant.kind, keysOf(variant, false), config, fileValues(file, variant.displayName, log), periodsRefused);
    deriveTimingRows(config);
}

} // namespace ostrel::vessolt
