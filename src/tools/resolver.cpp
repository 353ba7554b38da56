/*
 * Gives the resolver templates their one shared map and lock, and the throw that ends a failed
 * lookup.
 */
#include "tools/resolver.h"

namespace tools::resolver {

std::map<std::string, manager::item_vector> manager::item_map_;
// Rank 14 in src/THREADS.md.
boost::recursive_mutex manager::mutex_;

void throw_not_registered(const std::string& key, std::uint32_t slot) {
    throw std::runtime_error("not registered: " + key + " on slot " + std::to_string(slot));
}

}  // namespace tools::resolver
