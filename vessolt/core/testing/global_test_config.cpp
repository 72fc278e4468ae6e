/*
 * Holds the global test settings (a GLOBALCONFIG) behind a mutex taken with a timed wait, and
 * moves them between that copy, the current user's registry key and a section of a test
 * configuration file. Construction resets to defaults and then takes what the registry holds;
 * destruction writes the settings back. Each load copies the current settings out, lets takeValues
 * overwrite only the values that are present and accepted, and copies the result back in, so a
 * missing or refused value keeps what was there. Get and Set also pass the ratings script through
 * the ScriptFile's load and save callbacks.
 */
#include "testing/global_test_config.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ini.h"
#include "services/stored_setting.h"
#include "platform/registry.h"

namespace ostrel::vessolt {

namespace {

constexpr const char* kConfigureNode = "configurenode";
constexpr const char* kDcfPath = "dcfpath";
constexpr const char* kMaxBootupTime = "maxbootuptime";
constexpr const char* kSoftNsm = "softnsm";
constexpr const char* kSoftNsmNodeId = "softnsmnodeid";

} // namespace

// Node ids 0x01 to 0x7F are accepted: 0 and anything from 128 up are refused, so the uint8_t cast
// in takeValues never cuts a value.
bool validSupportModuleNodeId(int64_t id) { return id >= 0x01 && id <= 0x7F; }
// The upper bound INT32_MAX keeps every accepted value inside the int32_t that takeStoredInteger
// returns.
bool validMaxBootupTime(int64_t ms) { return ms >= kMinBootupTimeMs && ms <= INT32_MAX; }

// Defaults first, so a value the registry lacks or refuses reads as its default.
TGlobalTestConfig::TGlobalTestConfig(ScriptFile script, std::string registryKey, TLog* log)
    : script_(std::move(script)), registryKey_(std::move(registryKey)), log_(log) {
    (void)SetDefaults();
    (void)LoadFromRegistry();
}

// The registry gets the settings on every destruction; a failed write is not reported.
TGlobalTestConfig::~TGlobalTestConfig() { (void)SaveToRegistry(); }

bool TGlobalTestConfig::copyOut(GLOBALCONFIG& out) const {
    // Waits at most kLockWait; on a timeout the result is false and `out` is not touched.
    std::unique_lock lock(mutex_, kLockWait);
    if (!lock.owns_lock())
        return false;
    out = config_;
    return true;
}

bool TGlobalTestConfig::copyIn(const GLOBALCONFIG& in) {
    std::unique_lock lock(mutex_, kLockWait);
    if (!lock.owns_lock())
        return false;
    config_ = in;
    return true;
}

bool TGlobalTestConfig::SetScriptFile(ScriptFile script) {
    std::unique_lock lock(mutex_, kLockWait);
    if (!lock.owns_lock())
        return false;
    script_ = std::move(script);
    return true;
}

// Busy means the lock timed out and nothing was copied. ScriptFailed means the settings were
// copied but `script` is cleared and `why` holds the loader's message, or the default text when no
// loader is set.
TGlobalTestConfig::Access TGlobalTestConfig::Get(GLOBALCONFIG& out, std::string* script, std::string* why) const {
    decltype(ScriptFile::load) load;
    {
        std::unique_lock lock(mutex_, kLockWait);
        if (!lock.owns_lock())
            return Access::Busy;
        out = config_;
        if (script == nullptr)
            return Access::Done;
        // Only the callback is copied, so SetScriptFile may replace script_ while a load runs.
        load = script_.load;
    }
    // Read without the lock: a slow disk must not hold every other reader of the settings.
    std::string error = "no ratings script is available";
    if (!load || !load(*script, error)) {
        script->clear();
        if (why != nullptr)
            *why = error;
        return Access::ScriptFailed;
    }
    return Access::Done;
}

// Busy and ScriptFailed both leave config_ unchanged, because the assignment comes after the
// script save.
TGlobalTestConfig::Access TGlobalTestConfig::Set(const GLOBALCONFIG& in, const std::string* script, std::string* why) {
    std::unique_lock lock(mutex_, kLockWait);
    if (!lock.owns_lock())
        return Access::Busy;
    // The script first: when it cannot be saved the dialog stays open and nothing has changed. A
    // save never waits for a reader (a FIFO there is refused at once).
    std::string error = "no ratings script is available";
    if (script != nullptr && (!script_.save || !script_.save(*script, error))) {
        if (why != nullptr)
            *why = error;
        return Access::ScriptFailed;
    }
    config_ = in;
    return Access::Done;
}

bool TGlobalTestConfig::SetDefaults() { return copyIn(GLOBALCONFIG{}); }

// False when the key cannot be opened or either lock wait times out; otherwise values absent from
// the key keep their current settings.
bool TGlobalTestConfig::LoadFromRegistry() {
    const auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, registryKey_);
    if (!key)
        return false;
    GLOBALCONFIG config;
    if (!copyOut(config))
        return false;
    // Logged before any value is read, so the log says why every setting then falls back.
    noteDamagedRegistryKey(*key, log_);
    takeValues(config, registryValues(*key, registryKeyPlace(registryKey_), log_));
    return copyIn(config);
}

// Each value is taken on its own: one absent or refused leaves only its own field as it was and
// adds at most one log line.
void TGlobalTestConfig::takeValues(GLOBALCONFIG& config, const StoredValues& values) const {
    if (const auto flag = values.flag(kConfigureNode))
        config.configurenode = *flag;
    if (auto path = values.wholeText(kDcfPath))
        config.dcfpath = std::move(*path);
    if (const auto flag = values.flag(kSoftNsm))
        config.softnsm = *flag;
    // The log names the accepted range as kMinBootupTimeMs followed by " to 2147483647".
    const StoredRule bootup{validMaxBootupTime, std::to_string(kMinBootupTimeMs) + " to " + std::to_string(INT32_MAX)};
    if (const auto ms = values.number(kMaxBootupTime, bootup))
        config.maxbootuptime = *ms;
    const StoredRule nodeId{validSupportModuleNodeId, "1 to 127 (0x01 to 0x7F)"};
    if (const auto id = values.number(kSoftNsmNodeId, nodeId))
        config.softnsmnodeid = static_cast<uint8_t>(*id);
}

bool TGlobalTestConfig::SaveToRegistry() const {
    GLOBALCONFIG config;
    if (!copyOut(config))
        return false;
    const auto key = platform::RegistryKey::create(platform::RegistryRoot::CurrentUser, registryKey_);
    if (!key)
        return false;
    // Every write runs even after an earlier one fails; `ok` ends false if any failed. Flags are
    // stored as 0 or 1.
    bool ok = key->writeInteger(kConfigureNode, config.configurenode ? 1 : 0);
    ok = key->writeString(kDcfPath, config.dcfpath) && ok;
    ok = key->writeInteger(kMaxBootupTime, config.maxbootuptime) && ok;
    ok = key->writeInteger(kSoftNsm, config.softnsm ? 1 : 0) && ok;
    ok = key->writeInteger(kSoftNsmNodeId, config.softnsmnodeid) && ok;
    // Into the batch of a close, when one runs, which tells whether it was stored.
    return key->store() && ok;
}

bool TGlobalTestConfig::WriteIni(platform::IniFile& file) const {
    GLOBALCONFIG config;
    if (!copyOut(config))
        return false;
    // Nothing here saves the file; false when the lock wait times out or any write fails.
    bool ok = file.writeBool(kIniSection, kConfigureNode, config.configurenode);
    ok = file.writeString(kIniSection, kDcfPath, config.dcfpath) && ok;
    ok = file.writeInteger(kIniSection, kMaxBootupTime, config.maxbootuptime) && ok;
    ok = file.writeBool(kIniSection, kSoftNsm, config.softnsm) && ok;
    ok = file.writeInteger(kIniSection, kSoftNsmNodeId, config.softnsmnodeid) && ok;
    return ok;
}

// The same copy-out, take, copy-in path as the registry load, reading the kIniSection section of
// the file.
bool TGlobalTestConfig::ReadIni(const platform::IniFile& file) {
    GLOBALCONFIG config;
    if (!copyOut(config))
        return false;
    takeValues(config, fileValues(file, kIniSection, log_));
    return copyIn(config);
}

} // namespace ostrel::vessolt
