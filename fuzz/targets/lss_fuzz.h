// Modelled LSS slaves on the test bus for the LSS fuzz targets: every master frame on 0x7E5 reaches
// every slave; the input decides, frame by frame, which slave's answer the bus loses, holds back past
// an answer window (where a target allows it) and what else it carries (a slave's answer twice, a
// stray frame on 0x7E4, frames of other identifiers and kinds).
#pragma once

#include "protocol_fuzz.h"

#include "sim_lss.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace ostrel::fuzz {

struct LssSlaveOnBus {
    fixtures::LssSlave lss;
    fixtures::LssIdentity identity;
    uint8_t activeNodeId = fixtures::kUnconfiguredNodeId;

    [[nodiscard]] bool waiting() const { return lss.mode() == fixtures::LssMode::Waiting; }
};

// Slaves with identities from small sets, so that two of them often share all but one part, and
// distinct stored node ids (or none).
inline std::vector<LssSlaveOnBus> makeSlaves(Script& script, int count) {
    std::vector<LssSlaveOnBus> slaves(static_cast<std::size_t>(count));
    std::set<uint8_t> taken;
    for (int i = 0; i < count; ++i) {
        LssSlaveOnBus& s = slaves[static_cast<std::size_t>(i)];
        const uint8_t shape = script.byte();
        s.identity.vendorId = 0x319u + (shape & 1);
        s.identity.productCode = 0x10u + ((shape >> 1) & 3);
        s.identity.revisionNumber = (shape >> 3) & 1;
        s.identity.serialNumber = static_cast<uint32_t>(i + 1) | (static_cast<uint32_t>(shape >> 4) << 8);
        const uint8_t stored = script.byte();
        const uint8_t id = static_cast<uint8_t>(1 + stored % 8);
        if ((stored & 0x80) == 0 && taken.insert(id).second) s.lss.setStoredNodeId(id);
        s.lss.powerOn();
        s.activeNodeId = s.lss.pendingNodeId();
    }
    return slaves;
}

// Closing the hardware or shutting the library down right after a chosen master frame: the frame is
// marked on the sending thread, and the close comes once the library has done all that was due then.
class CloseAfterFrame {
public:
    void reached() { reached_ = true; }
    [[nodiscard]] bool wasReached() const { return reached_.load(); }

private:
    std::atomic<bool> reached_{false};
};

// What the bus did with the master frames of one request.
struct LssTraffic {
    int masterFrames = 0;
    int answersLost = 0;
    int extras = 0;               // answers twice, stray frames on 0x7E4
    int answersLate = 0;          // held back past the answer window
    bool inquiryTwoSlaves = false;  // an inquiry (0x5A..0x5E) whose answers from two slaves both reached the master
};

class LssBus {
public:
    // Called on the engine (or scan) thread after each master frame went out and was answered.
    using Hook = std::function<void(int masterFrames)>;

    LssBus(EngineScene& scene, Script& script, std::vector<LssSlaveOnBus>& slaves, int maxTamperedFrames)
        : scene_(scene), script_(script), slaves_(slaves), maxTampered_(maxTamperedFrames) {
        id_ = scene_.bus().attach([this](const CANFrame& f) { onFrame(f); });
    }
    ~LssBus() { scene_.bus().detach(id_); }
    LssBus(const LssBus&) = delete;
    LssBus& operator=(const LssBus&) = delete;

    // A new request: counts start again, and the hook runs after each of its master frames.
    void begin(Hook hook) {
        std::lock_guard lock(mutex_);
        traffic_ = LssTraffic{};
        hook_ = std::make_shared<const Hook>(std::move(hook));
    }
    [[nodiscard]] LssTraffic traffic() {
        std::lock_guard lock(mutex_);
        return traffic_;
    }
    // A look at the slaves while no master frame is being answered.
    template <typename Look>
    auto inspect(Look look) {
        std::lock_guard lock(mutex_);
        return look(static_cast<const std::vector<LssSlaveOnBus>&>(slaves_));
    }
    [[nodiscard]] int masterFrames() {
        std::lock_guard lock(mutex_);
        return traffic_.masterFrames;
    }

    // From now on the input may hold one answer back until 1 to 8 ms after `windowMs` have passed
    // on the library's clock since its request.
    void allowLateAnswer(uint32_t windowMs) { lateWindowMs_ = windowMs; }
    // Whether the held answer's time has come: no lock taken, as the clock's run condition needs.
    [[nodiscard]] bool lateAnswerDue() const {
        const uint32_t due = lateDueMs_.load();
        return due != 0 && static_cast<int32_t>(drennic::engineClock().nowMs() - due) >= 0;
    }
    // Puts the held answer on the bus; false when none was due.
    bool deliverLateAnswer() {
        std::lock_guard lock(mutex_);
        if (!lateAnswerDue()) return false;
        lateDueMs_ = 0;
        scene_.inject(late_);
        return true;
    }

private:
    void onFrame(const CANFrame& f) {
        if (f.id != fixtures::kLssMasterId || (f.flags & (DRN_FLAG_REMOTE | DRN_FLAG_EXTENDED | DRN_FLAG_ERROR)) != 0) {
            return;
        }
        std::shared_ptr<const Hook> hook;  // shared, not copied: a frame costs no allocation
        int count = 0;
        {
            std::lock_guard lock(mutex_);
            count = ++traffic_.masterFrames;
            hook = hook_;
            const uint8_t noise = ++tampered_ <= maxTampered_ ? script_.byte() : 0;
            fixtures::SimFrame request;
            request.id = f.id;
            request.len = f.length;
            std::memcpy(request.data, f.data, 8);
            std::optional<CANFrame> delivered;
            int heard = 0;  // answers that reached the master: a lost one it cannot know of
            for (std::size_t i = 0; i < slaves_.size(); ++i) {
                LssSlaveOnBus& s = slaves_[i];
                const fixtures::LssSlave::Outcome outcome = s.lss.onRequest(request, s.identity, s.activeNodeId);
                if (outcome.answer) {
                    if ((noise & 0x80) != 0 && i < 4 && (noise & (1u << i)) != 0) {
                        ++traffic_.answersLost;
                    } else if ((noise & 0x88) == 0x88 && lateWindowMs_ != 0 && traffic_.answersLate == 0) {
                        // Bit 3 names no slave (there are three at most): it holds this answer back.
                        ++traffic_.answersLate;
                        late_ = frame8(fixtures::kLssSlaveId, outcome.answer->data());
                        lateDueMs_ = drennic::engineClock().nowMs() + lateWindowMs_ + 1 + script_.byte() % 8;
                    } else {
                        delivered = frame8(fixtures::kLssSlaveId, outcome.answer->data());
                        scene_.inject(*delivered);
                        ++heard;
                    }
                }
                if (outcome.resetCommunication) {
                    // An unconfigured slave that got its node id starts with it and says so.
                    s.activeNodeId = s.lss.pendingNodeId();
                    CANFrame bootUp{};
                    bootUp.id = 0x700u + s.activeNodeId;
                    bootUp.length = 1;
                    scene_.inject(bootUp);
                }
            }
            if (heard >= 2 && f.data[0] >= 0x5A && f.data[0] <= 0x5E) traffic_.inquiryTwoSlaves = true;
            if ((noise & 0x80) != 0) {
                if ((noise & 0x10) != 0 && delivered) {
                    ++traffic_.extras;
                    scene_.inject(*delivered);
                }
                if ((noise & 0x20) != 0) {
                    std::array<uint8_t, 8> d{};
                    for (auto& b : d) b = script_.byte();
                    ++traffic_.extras;
                    scene_.inject(frame8(fixtures::kLssSlaveId, d.data()));
                }
                if ((noise & 0x40) != 0) {
                    // No answer of any LSS request: the SDO response identifier of node 0, a remote
                    // frame on 0x7E4, an extended one, a boot-up of nobody.
                    const uint8_t d[8] = {0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4};
                    scene_.inject(frame8(0x580, d));
                    scene_.inject(frame8(fixtures::kLssSlaveId, d, DRN_FLAG_REMOTE));
                    scene_.inject(frame8(fixtures::kLssSlaveId, d, DRN_FLAG_EXTENDED));
                    scene_.inject(frame8(0x77F, d));
                }
            }
        }
        if (hook && *hook) (*hook)(count);
    }

    EngineScene& scene_;
    Script& script_;
    std::vector<LssSlaveOnBus>& slaves_;
    const int maxTampered_;
    drennic::TestBus::ListenerId id_ = 0;
    std::mutex mutex_;
    LssTraffic traffic_;
    std::shared_ptr<const Hook> hook_;
    int tampered_ = 0;
    uint32_t lateWindowMs_ = 0;
    CANFrame late_{};
    std::atomic<uint32_t> lateDueMs_{0};  // 0: no answer held
};

} // namespace ostrel::fuzz
