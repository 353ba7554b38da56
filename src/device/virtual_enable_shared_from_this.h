#pragma once
// Shared pointers to oneself for classes with several such bases: each of them inherits
// the one base virtually, so the object has one owner count and one weak self-reference.

#include <memory>

namespace device {

class virtual_enable_shared_from_this_base
    : public std::enable_shared_from_this<virtual_enable_shared_from_this_base> {
public:
    virtual ~virtual_enable_shared_from_this_base() = default;
};

template <class T>
class virtual_enable_shared_from_this : public virtual virtual_enable_shared_from_this_base {
public:
    // Shares the object's owner count; std::bad_weak_ptr when no shared pointer owns it.
    std::shared_ptr<T> shared_from_this() {
        return std::shared_ptr<T>(virtual_enable_shared_from_this_base::shared_from_this(), static_cast<T*>(this));
    }
    std::shared_ptr<const T> shared_from_this() const {
        return std::shared_ptr<const T>(virtual_enable_shared_from_this_base::shared_from_this(),
                                        static_cast<const T*>(this));
    }
};

}  // namespace device
