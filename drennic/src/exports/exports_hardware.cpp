// The hardware exports: each forwards to its driver slot, or gives the no-driver result. A caller's
// result block is always written: a zeroed block left as it was would read as success.
#include "engine/engine.h"
#include "engine/library_state.h"
#include "engine/result_block.h"
#include "services/lss_services.h"

#include <drennic/drennic.h>

using drennic::currentDriver;
using drennic::engineStoppingOnThisThread;

extern "C" {

int32_t Hardware_EnumerateHardware(HardwareInfo* hardware, int32_t maxCount) {
    // Holding the shared binding for the whole call keeps the driver's interface library loaded
    // even if a shut-down withdraws the binding meanwhile; with no binding published, the caller's
    // array is left untouched.
    const auto driver = currentDriver();
    return driver ? driver->ops.EnumerateHardware(hardware, maxCount) : DRN_NOT_INITIALIZED;
}

int32_t Hardware_EnumerateNetworks(NetworkInfo* networks, int32_t maxCount, uint32_t hardwareHandle) {
    const auto driver = currentDriver();
    return driver ? driver->ops.EnumerateNetworks(networks, maxCount, hardwareHandle) : DRN_NOT_INITIALIZED;
}

int32_t Hardware_AddNetwork(const drn_char16* name, uint32_t baudKbit, uint32_t hardwareHandle) {
    const auto driver = currentDriver();
    if (!driver) {
        return DRN_NOT_INITIALIZED;
    }
    // The driver reports failure as -1, which is turned into DRN_BAD_PARAMETERS; any other value
    // goes back as the new network's handle.
    const int32_t handle = driver->ops.AddNetwork(name, baudKbit, hardwareHandle);
    return handle == -1 ? DRN_BAD_PARAMETERS : handle;
}

int32_t Hardware_DeleteNetwork(uint32_t networkHandle) {
    const auto driver = currentDriver();
    return driver ? driver->ops.DeleteNetwork(networkHandle) : DRN_NOT_INITIALIZED;
}

int32_t Hardware_GetBaudrate(uint32_t networkHandle) {
    const auto driver = currentDriver();
    return driver ? driver->ops.GetBaudrate(networkHandle) : DRN_NOT_INITIALIZED;
}

void Hardware_Initialize(uint32_t networkHandle, const drn_char16* clientName, uint32_t windowHandle,
                         uint32_t reserved, ResultBlock* result) {
    // On a thread for which engineStoppingOnThisThread() holds, the driver is not called: the
    // caller gets the same not-initialised result as without a driver.
    if (engineStoppingOnThisThread()) {
        drennic::setResult(result, DRN_NOT_INITIALIZED, drennic::kHardwareNotInitialized);
        return;
    }
    if (const auto driver = currentDriver()) {
        driver->ops.Initialize(networkHandle, clientName, windowHandle, reserved, result);
    } else {
        drennic::setResult(result, DRN_NOT_INITIALIZED, drennic::kHardwareNotInitialized);
    }
}

void Hardware_SwitchNetworks(int32_t connect, uint32_t networkHandle, ResultBlock* result) {
    // Same refusal as in Hardware_Initialize while the engine is stopping on this thread, so the
    // result block is still written.
    if (engineStoppingOnThisThread()) {
        drennic::setResult(result, DRN_NOT_INITIALIZED, drennic::kHardwareNotInitialized);
        return;
    }
    if (const auto driver = currentDriver()) {
        driver->ops.SwitchNetworks(connect, networkHandle, result);
    } else {
        drennic::setResult(result, DRN_NOT_INITIALIZED, drennic::kHardwareNotInitialized);
    }
}

void Hardware_Close(void) {
    if (engineStoppingOnThisThread()) {
        return;  // being closed already
    }
    drennic::lssAwaitSwitchSequence();  // the slaves switch their bit rate whatever happens: the PC follows
    // The binding is fetched only after the switch sequence has ended, so the close reaches the
    // driver that was current at that point.
    if (const auto driver = currentDriver()) {
        driver->ops.Close();
    }
}

void Hardware_Reset(void) {
    if (const auto driver = currentDriver()) {
        driver->ops.Reset();
    }
}

// Only the no-driver branch tests `time` for null; with a driver the pointer is handed on
// unchanged.
void Hardware_GetCurrentTime(CANTimeStamp* time) {
    if (const auto driver = currentDriver()) {
        driver->ops.GetCurrentTime(time);
    } else if (time != nullptr) {
        *time = CANTimeStamp{};  // as a failed query
    }
}

// Without a driver this gives 0 rather than DRN_NOT_INITIALIZED, as Hardware_IsNetworkFunctional
// does.
int32_t Hardware_ErrorFrames(int32_t on) {
    const auto driver = currentDriver();
    return driver ? driver->ops.ErrorFrames(on) : 0;
}

// Nothing is reported back: without a driver the call has no effect.
void Hardware_OneShot(int32_t on) {
    if (const auto driver = currentDriver()) {
        driver->ops.OneShot(on);
    }
}

// The result block is written on both paths, so a zeroed block never reads as success.
void Hardware_SelfReceive(int32_t on, ResultBlock* result) {
    if (const auto driver = currentDriver()) {
        driver->ops.SelfReceive(on, result);
    } else {
        drennic::setResult(result, DRN_NOT_INITIALIZED, drennic::kHardwareNotInitialized);
    }
}

int32_t Hardware_IsNetworkFunctional(void) {
    const auto driver = currentDriver();
    return driver ? driver->ops.IsNetworkFunctional() : 0;
}

} // extern "C"
