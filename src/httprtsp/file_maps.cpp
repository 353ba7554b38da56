// The whole files kept mapped between transfers, most recently used first, and the one lock
// that guards them: a leaf that the streamers on every I/O thread take for a look-up, held
// for no file operation.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>

#include "httprtsp/file_request_internal.h"
#include "tools/limits.h"

namespace httprtsp {

namespace limits = tools::limits;

namespace detail {

struct file_maps::kept_maps {
    // Guards kept; held for no file operation; rank 15 in src/THREADS.md.
    std::mutex lock;
    std::list<std::shared_ptr<const file_map>> kept;  // most recently used first
};

file_maps::kept_maps& file_maps::cache() {
    static kept_maps* c = new kept_maps;  // never destroyed: runs may still hold maps at exit
    return *c;
}

std::shared_ptr<const file_map> file_maps::get(int fd, const struct stat& st) {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    auto& c = cache();
    {
        std::lock_guard<std::mutex> l(c.lock);
        for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
            if ((*it)->dev != st.st_dev || (*it)->ino != st.st_ino || (*it)->size != size) continue;
            auto found = *it;
            c.kept.splice(c.kept.begin(), c.kept, it);
            return found;
        }
    }
    auto m = std::make_shared<file_map>();
    m->at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (m->at == MAP_FAILED) return nullptr;
    m->size = size;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    std::list<std::shared_ptr<const file_map>> dropped;  // unmapped without the lock
    std::lock_guard<std::mutex> l(c.lock);
    for (auto it = c.kept.begin(); it != c.kept.end();) {
        if ((*it)->dev == m->dev && (*it)->ino == m->ino) {
            auto next = std::next(it);
            dropped.splice(dropped.end(), c.kept, it);
            it = next;
        } else {
            ++it;
        }
    }
    c.kept.push_front(m);
    std::size_t bytes = 0, count = 0;
    for (auto it = c.kept.begin(); it != c.kept.end();) {
        bytes += (*it)->size;
        if (++count > limits::file_maps_kept || bytes > limits::file_maps_bytes) {
            dropped.splice(dropped.end(), c.kept, it, c.kept.end());
            break;
        }
        ++it;
    }
    return m;
}

}  // namespace detail
}  // namespace httprtsp
