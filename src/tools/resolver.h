#pragma once
// Process-wide registry of shared services: a map from a type's RTTI name to a
// vector of entries indexed by slot (slot i = i-th network interface, 0 = process-wide).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace tools::resolver {

class item {
public:
    virtual ~item() = default;
};

template <class T>
class item0 : public item {
public:
    boost::function<std::shared_ptr<T>()> getter;
};

template <class T>
class singleton_item : public item0<T> {
public:
    // Takes ownership; if the count block cannot be allocated, p is deleted.
    explicit singleton_item(T* p) : object_(p) { bind(); }
    explicit singleton_item(std::shared_ptr<T> p) : object_(std::move(p)) { bind(); }
    singleton_item(const singleton_item& other) : item0<T>(other), object_(other.object_) { bind(); }
    singleton_item& operator=(const singleton_item&) = delete;

    std::shared_ptr<T> get() const { return object_; }

private:
    void bind() {
        std::shared_ptr<T> obj = object_;
        this->getter = [obj]() { return obj; };
    }
    std::shared_ptr<T> object_;
};

template <class T>
class singleton_creator0 : public item0<T> {
public:
    using creator_type = boost::function<std::shared_ptr<T>()>;

    // The creator is built in place from the callable: moving a boost::function that
    // holds a small trivially copyable callable copies its whole buffer, part of which that
    // callable never wrote (GCC's -Wuninitialized).
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, singleton_creator0>::value>>
    explicit singleton_creator0(F creator) : creator_(std::move(creator)) {
        bind();
    }
    singleton_creator0(const singleton_creator0& other) : item0<T>(other) {
        std::lock_guard<std::mutex> lock(other.make_mutex_);
        cache_ = other.cache_;
        creator_ = other.creator_;
        bind();
    }
    singleton_creator0& operator=(const singleton_creator0&) = delete;

    // Makes the object on first use; concurrent first calls make it once. A creator
    // that throws leaves the cache empty, so the next call tries again.
    std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> lock(make_mutex_);
        if (!cache_) cache_ = creator_();  // an empty creator throws boost::bad_function_call
        return cache_;
    }

private:
    void bind() {
        this->getter = [this]() { return get(); };
    }
    std::shared_ptr<T> cache_;
    creator_type creator_;
    // Makes the object once; the creator runs under it, so a creator never asks for this
    // singleton again; rank 14 in src/THREADS.md.
    mutable std::mutex make_mutex_;
};

template <class T>
struct simple_creator0 {
    std::shared_ptr<T> operator()() const { return std::make_shared<T>(); }
};

template <class T, class A>
struct simple_creator1 {
    explicit simple_creator1(A arg) : arg_(std::move(arg)) {}
    std::shared_ptr<T> operator()() const { return std::make_shared<T>(arg_); }

private:
    A arg_;
};

template <class T>
std::string key() {
    return typeid(T).name();
}

[[noreturn]] void throw_not_registered(const std::string& key, std::uint32_t slot);

class manager {
public:
    manager() = delete;

    using item_vector = std::vector<std::shared_ptr<item>>;
    // Public so that the device core can walk and lock the whole registry.
    static std::map<std::string, item_vector> item_map_;
    // Guards item_map_; held for no getter and no release of an entry; rank 14 in
    // src/THREADS.md.
    static boost::recursive_mutex mutex_;

    // Takes ownership of entry.
    template <class T>
    static void set_item(item* entry, std::uint32_t slot) {
        std::shared_ptr<item> holder(entry);
        std::lock_guard<boost::recursive_mutex> lock(mutex_);
        item_vector& v = item_map_[key<T>()];
        if (slot >= v.size()) v.resize(std::size_t(slot) + 1);
        v[slot].swap(holder);  // the replaced entry is released under the lock
        holder.reset();
    }

    template <class T>
    static std::shared_ptr<item> get_item(std::uint32_t slot) {
        const std::string k = key<T>();
        std::lock_guard<boost::recursive_mutex> lock(mutex_);
        auto it = item_map_.find(k);
        if (it == item_map_.end() || slot >= it->second.size()) throw_not_registered(k, slot);
        return it->second[slot];
    }

    template <class T>
    static bool is_item(std::uint32_t slot) {
        const std::string k = key<T>();
        std::lock_guard<boost::recursive_mutex> lock(mutex_);
        auto it = item_map_.find(k);
        return it != item_map_.end() && slot < it->second.size() && it->second[slot];
    }

    // Entries (and objects whose last reference they hold) die outside the lock.
    template <class T>
    static void remove_item() {
        item_vector doomed;
        {
            std::lock_guard<boost::recursive_mutex> lock(mutex_);
            auto it = item_map_.find(key<T>());
            if (it == item_map_.end()) return;
            doomed.swap(it->second);
            item_map_.erase(it);
        }
    }

    template <class T>
    static item_vector copy_items() {
        std::lock_guard<boost::recursive_mutex> lock(mutex_);
        auto it = item_map_.find(key<T>());
        return it == item_map_.end() ? item_vector() : it->second;
    }
};

// The getter runs outside the registry lock, on a held reference to the entry.
template <class T>
std::shared_ptr<T> get(std::uint32_t slot) {
    std::shared_ptr<item> entry = manager::get_item<T>(slot);
    auto typed = std::dynamic_pointer_cast<item0<T>>(entry);
    if (!typed) throw_not_registered(key<T>(), slot);
    return typed->getter();
}

// Objects of every filled slot in slot order; slots never filled are skipped.
template <class T>
std::vector<std::shared_ptr<T>> get_all() {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& entry : manager::copy_items<T>()) {
        auto typed = std::dynamic_pointer_cast<item0<T>>(entry);
        if (!typed) continue;
        out.push_back(typed->getter());
    }
    return out;
}

template <class T>
void add_singleton_creator(std::uint32_t slot) {
    manager::set_item<T>(new singleton_creator0<T>(simple_creator0<T>()), slot);
}

}  // namespace tools::resolver
