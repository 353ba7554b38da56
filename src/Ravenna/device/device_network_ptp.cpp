// The network object's PTP side: the driver's PTP configuration, master and status read
// into the state document on the device timer, and their publication.
#include "Ravenna/device/device_network_base.h"

#include <memory>

#include "Ravenna/device/device_base.h"
#include "Ravenna/device/device_network_internal.h"
#include "device/fields.h"
#include "tools/log.h"

namespace device {

using namespace network_detail;

// Reads the PTP_config_ member, not an argument, so a caller must store the new record before
// calling this.
void device_network_base::write_PTP_config() {
    Allocator& a = state_.GetAllocator();
    rapidjson::ValueRef PTP = rapidjson::ValueRef(state_)(k_PTP, a);
    PTP(k_Domain, a).get().SetUint(PTP_config_.ui8Domain);
    PTP(k_DSCP, a).get().SetUint(PTP_config_.ui8DSCP);
}

void device_network_base::write_PTP_master() {
    Allocator& a = state_.GetAllocator();
    rapidjson::ValueRef m = rapidjson::ValueRef(state_)(k_PTP, a)(k_Master, a);
    const CPTPMasterInfo& r = PTP_master_;
    m(k_Manual, a).get().SetBool(r.ui8Manual != 0);
    m(k_Accuracy, a).get().SetUint(r.ui8Accuracy);
    m(k_Class, a).get().SetUint(r.ui8Class);
    m(k_Prio1, a).get().SetUint(r.ui8Prio1);
    m(k_Prio2, a).get().SetUint(r.ui8Prio2);
    // The id's text keeps one fixed-capacity string: the first call creates it, later calls
    // overwrite it in place rather than making a new string at each change.
    set_fixed(m(k_GMID, a), convert_PTP_GMID_to_string(r.ui64GMID), GMID_capacity, a);
    m(k_SlaveOnly, a).get().SetBool(r.ui8SlaveOnly != 0);
    m(k_DelayMechanism, a).get().SetInt(r.i8DelayMechanism);
    m(k_Announce, a).get().SetInt(r.i8Announce);
    m(k_Sync, a).get().SetInt(r.i8Sync);
}

// with_jitter is false only from init_PTP, so the first state shows Jitter 0 until a poll finds a
// changed status.
void device_network_base::write_PTP_status(bool with_jitter) {
    Allocator& a = state_.GetAllocator();
    rapidjson::ValueRef s = rapidjson::ValueRef(state_)(k_PTP, a)(k_Status, a);
    const CPTPStatus& r = PTP_status_;
    set_fixed(s(k_GMID, a), convert_PTP_GMID_to_string(r.ui64GMID), GMID_capacity, a);
    s(k_LockStatus, a).get().SetInt(r.i32LockStatus);
    s(k_Jitter, a).get().SetInt(with_jitter ? r.i32Jitter : 0);
    rapidjson::ValueRef ports = s(k_Interfaces, a);
    // An existing array is kept, so its entries and their fixed texts are reused.
    if (!ports->IsArray()) ports->SetArray();
    for (unsigned i = 0; i < port_count_; ++i) {
        rapidjson::ValueRef p = ports(rapidjson::SizeType(i), a);
        // Only indexes 0 and 1 are read from the driver's record: with port_count_ 3, entry 2 gets
        // State 0 and the text of id 0.
        p(k_State, a).get().SetInt(i < 2 ? r.i32State[i] : 0);
        set_fixed(p(k_GMID, a), convert_PTP_GMID_to_string(i < 2 ? r.ui64PortGMID[i] : 0), GMID_capacity, a);
    }
}

// Writes without comparing, unlike the update methods: a first record equal to the
// value-initialised one would count as unchanged there and never reach the document. Each read
// stands alone; one that fails leaves its record and its part of the document untouched.
void device_network_base::init_PTP(device_base& d) {
    CPTPConfig config{};
    if (d.device_specific_get_PTP_configuration(config)) {
        guard lock(mutex_);
        PTP_config_ = config;
        domain_ = config.ui8Domain;
        write_PTP_config();
    }
    CPTPMasterInfo master{};
    if (d.device_specific_get_PTP_master_info(master)) {
        PTP_master_ = master;
        write_PTP_master();
    }
    CPTPStatus status{};
    if (d.device_specific_get_PTP_status(status)) {
        PTP_status_ = status;
        GMID_ = status.ui64GMID;
        write_PTP_status(false);
    }
}

// True only when a different record was stored; a failed driver read gives false, like no change,
// and keeps the last record. changed is set but never cleared, so one flag can pass through
// several updates.
bool device_network_base::update_PTP_config(bool& changed) {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return false;
    }
    CPTPConfig config{};
    if (!d->device_specific_get_PTP_configuration(config)) return false;
    // Compared without mutex_: writers also hold the device mutex, which the caller has.
    if (config == PTP_config_) return false;
    changed = true;
    {
        // PTP_clock_domain reads the record under the network mutex alone.
        guard lock(mutex_);
        PTP_config_ = config;
    }
    domain_ = config.ui8Domain;
    write_PTP_config();
    return true;
}

// Takes no changed flag: new master settings are published but do not cause on_PTP_changed.
bool device_network_base::update_PTP_master_info() {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return false;
    }
    CPTPMasterInfo master{};
    if (!d->device_specific_get_PTP_master_info(master)) return false;
    if (master == PTP_master_) return false;
    PTP_master_ = master;
    write_PTP_master();
    return true;
}

bool device_network_base::update_PTP_status(bool& changed) {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return false;
    }
    CPTPStatus status{};
    if (!d->device_specific_get_PTP_status(status)) return false;
    if (status == PTP_status_) return false;
    // Must precede the assignment below, after which both ids are equal. A new lock status alone
    // returns true without setting changed.
    if (status.ui64GMID != PTP_status_.ui64GMID) changed = true;
    PTP_status_ = status;
    GMID_ = status.ui64GMID;
    write_PTP_status(true);
    return true;
}

void device_network_base::check_PTP(bool force) {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return;
    }
    // Recursive, so a timer call that already holds it may enter. Since d is declared earlier, the
    // mutex is released before that reference to its owner.
    boost::lock_guard device_lock(d->device_mutex());
    bool changed = false;
    // Three separate results, because joining the calls with || would skip the later polls after
    // the first true.
    const bool c = update_PTP_config(changed);
    const bool s = update_PTP_status(changed);
    const bool m = update_PTP_master_info();
    // Runs after all three updates, so the hook finds the new records in place.
    if (changed) d->on_PTP_changed();
    // The "PTP" object contains "Status", so when both c and s are true one publication carries
    // both.
    if (force || c || m)
        publish_PTP();
    else if (s)
        publish_PTP_status();
}

namespace {
// {"value": copy of source, "path": path}
std::shared_ptr<Document> publication(const Value* source, const char* path) {
    // The message owns its document, so later writes to state_ do not alter the published value.
    auto doc = std::make_shared<Document>(PTP_publication_allocator_id);
    doc->SetObject();
    Allocator& a = doc->GetAllocator();
    Value copy;
    // Without a source, copy stays null and the message carries "value": null.
    if (source) rapidjson::ValueRef(copy).CopyFrom(*source, a);
    rapidjson::ValueRef(*doc).AddMemberRef(fields::value, copy, a).AddMemberRef(fields::path, path, a);
    return doc;
}
}  // namespace

void device_network_base::publish_PTP() const {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return;
    }
    d->publish(channels::settings_channel, publication(find(state_, k_PTP), "$.network.PTP"), true);
}

void device_network_base::publish_PTP_status() const {
    auto d = lock_device();
    if (!d) {
        RV_LOG(4, gone);
        return;
    }
    const Value* PTP = find(state_, k_PTP);
    // A missing "PTP" or "Status" ends as a null source, not a skipped publication.
    d->publish(channels::status_channel, publication(PTP ? find(*PTP, k_Status) : nullptr, "$.network.PTP.Status"),
               true);
}

}  // namespace device
