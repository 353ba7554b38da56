// The session name and its DNS-SD registrations: renaming, registering and withdrawing,
// the outcomes posted back from the DNS-SD thread, and the names advertised now.
#include "device/standard_session_source.h"

#include <algorithm>
#include <functional>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include "device/adservice.h"
#include "device/standard_device.h"
#include "device/standard_session_source_internal.h"
#include "device/value_checks.h"
#include "tools/log.h"
#include "tools/resolver.h"

namespace device {

using namespace source_internal;

namespace {

// CR/LF and other control characters would split the HTTP reply that names the file and
// inject lines into the SDP and the DNS-SD and SAP announcements.
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Posts job where it may wait for the device mutex: the device's work loop (a set-up there
// may hold the mutex for the driver), or the event loop when the device has none (or no
// longer: stopped, it would keep the job until the loop object goes). The work loop is held weakly: the DNS-SD thread must not drop its last reference.
void post_device_work(const std::weak_ptr<boost::asio::io_service>& work,
                      const std::shared_ptr<boost::asio::io_service>& events, std::function<void()> job) {
    if (auto loop = work.lock(); loop && !loop->stopped())
        boost::asio::post(*loop, std::move(job));
    else
        boost::asio::post(*events, std::move(job));
}

}  // namespace

void standard_session_source::name(const std::string& new_name) {
    if (has_control_character(new_name)) checks::refuse("session name must not contain control characters");
    lock_type lock(device_.device_mutex());
    auto other = device_.session_source(new_name);
    if (other && other.get() != this) checks::refuse("session name already exists");
    set_name(new_name);
    register_session(new_name);
}

void standard_session_source::register_session(const std::string& new_name) {
    lock_type lock(device_.device_mutex());
    if (!advertisable()) {
        // The name is kept; update_advertisement registers it once the error state is left.
        unregister_session();
        return;
    }
    std::weak_ptr<standard_session_source> weak;
    try {
        weak = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        // Not owned yet: outcomes have no source to report to.
    }
    // Outcomes of the registrations this one replaces are stale from now on.
    const std::uint64_t generation = ++registration_generation_;
    auto loop = tools::resolver::get<boost::asio::io_service>(0);
    std::weak_ptr<boost::asio::io_service> work = device_.work_loop();
    // Runs on the DNS-SD thread with its lock held: it only hands the outcome to a loop.
    zeroconf::service::state_callback callback = [loop, work, weak, new_name,
                                                  generation](zeroconf::service::state outcome) {
        post_device_work(work, loop, [weak, new_name, generation, outcome] {
            auto source = weak.lock();
            if (!source) return;
            // A shut-down may release the device, and its mutex, while this runs on the
            // loop: hold the device for the step, and leave a source whose device is gone.
            const std::shared_ptr<const void> device = source->owner_.lock();
            if (!device && ever_owned(source->owner_)) return;
            {
                lock_type l(source->device_.device_mutex());
                if (source->registration_generation_ != generation) return;
            }
            name_callback(weak, new_name, outcome);
        });
    };

    const unsigned ports = number_of_if_ports();
    if (output_ports_ == output_ports_both) {
        for (unsigned p = 0; p < ports; ++p) {
            // The old registration goes first: the same name registered twice would collide
            // with itself.
            registrations_[p] = boost::any();
            registrations_[p] = tools::resolver::get<adservice>(p)->register_session(new_name, "", callback);
        }
    } else if (output_ports_ >= 0 && unsigned(output_ports_) < ports) {
        if (ports > 1) registrations_[1] = boost::any();
        registrations_[0] = boost::any();
        registrations_[0] =
            tools::resolver::get<adservice>(unsigned(output_ports_))->register_session(new_name, "", callback);
    }
}

void standard_session_source::announce_later() {
    std::weak_ptr<standard_session_source> weak;
    try {
        weak = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return;  // not owned yet: its first start announces it
    }
    post_device_work(device_.work_loop(), tools::resolver::get<boost::asio::io_service>(0), [weak] {
        auto source = weak.lock();
        if (!source) return;
        // As for a registration's outcome: a device going meanwhile is left alone.
        const std::shared_ptr<const void> device = source->owner_.lock();
        if (!device && ever_owned(source->owner_)) return;
        try {
            source->publish_sdp();
        } catch (const std::exception& e) {
            RV_LOG(log_error, "source %u: announcing its new name failed: %s\n", unsigned(source->id_), e.what());
        }
    });
}

void standard_session_source::update_advertisement() {
    lock_type lock(device_.device_mutex());
    const bool registered =
        std::any_of(registrations_.begin(), registrations_.end(), [](const boost::any& r) { return !r.empty(); });
    if (!advertisable()) {
        if (registered) unregister_session();
        return;
    }
    if (registered || !enabled_ || name_.empty()) return;
    // Called at the end of every start: a registration that fails is logged, the start stands.
    try {
        register_session(name_);
    } catch (const std::exception& e) {
        RV_LOG_CAT(device_category, log_error, "source(%s): registering its name again failed: %s\n", name_.c_str(),
                   e.what());
    }
}

void standard_session_source::unregister_session() {
    lock_type lock(device_.device_mutex());
    ++registration_generation_;
    for (auto& r : registrations_) r = boost::any();
}

void standard_session_source::name_callback(std::weak_ptr<standard_session_source> weak, std::string name,
                                            zeroconf::service::state outcome) {
    auto source = weak.lock();
    if (!source) return;
    // On a loop: nothing may escape into it. The name stays what the user set
    // whatever the outcome; what changes is the name advertised for it, which the state
    // shows.
    try {
        lock_type lock(source->device_.device_mutex());
        if (outcome == zeroconf::service::failure)
            RV_LOG_CAT_LIMITED(device_category, log_error, "source(%s): its DNS-SD name is refused\n", name.c_str());
        source->publish_state();
    } catch (const std::exception& e) {
        RV_LOG(log_error, "source(%s): name registration outcome: %s\n", name.c_str(), e.what());
    }
}

std::vector<std::string> standard_session_source::advertised_names() const {
    lock_type lock(device_.device_mutex());
    std::vector<std::string> names(registrations_.size());
    for (std::size_t p = 0; p < registrations_.size(); ++p) {
        const auto* held = boost::any_cast<std::shared_ptr<zeroconf::service>>(&registrations_[p]);
        if (held && *held) names[p] = (*held)->advertised_name();
    }
    return names;
}

bool standard_session_source::advertised_as(const std::string& name) const {
    if (name.empty()) return false;
    const auto names = advertised_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace device
