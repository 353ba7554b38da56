#pragma once
// What the node's own sources (NMOS.cpp, NMOSConfiguration.cpp, NMOSIntake.cpp) share and
// no other file includes: the mark of a pool thread running the node's work, the posting
// to the node's strands built on it, and the texts of its settings.

#include <memory>
#include <string>
#include <utility>

#include "Ravenna/device/NMOS/NMOS.h"
#include "device/json_types.h"

namespace device {
namespace NMOS {
namespace node_detail {

// The node whose posted work or timer the calling pool thread is running, if any.
extern thread_local const NMOS* t_pool_node;

struct pool_mark {
    explicit pool_mark(const NMOS* node) : previous(t_pool_node) { t_pool_node = node; }
    ~pool_mark() { t_pool_node = previous; }
    const NMOS* previous;
};

const char* const settings_path_NMOS = "$.NMOS";

inline std::string read_text(const Value& v) { return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string(); }

}  // namespace node_detail

// Both post nothing before MakePool made the pool (the pool and strand pointers are
// read without the mutex: they are set once, before the ready flag).
template <class F>
void NMOS::post(F task) {
    post_on(&NMOS::m_pIntakeStrand, std::move(task));
}

template <class F>
void NMOS::post_strand(F task) {
    post_on(&NMOS::m_pStrand, std::move(task));
}

template <class F>
void NMOS::post_on(std::shared_ptr<boost::asio::io_service::strand> NMOS::*strand, F task) {
    if (!m_bPoolReady.load()) return;
    std::weak_ptr<NMOS> weak = weak_from_this();
    (this->*strand)->post([weak, task = std::move(task)]() {
        if (std::shared_ptr<NMOS> self = weak.lock()) {
            node_detail::pool_mark mark(self.get());
            task(*self);
        }
    });
}

}  // namespace NMOS
}  // namespace device
