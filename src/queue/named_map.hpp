// NamedMap<T>: values by name, iterated in the order the names first
// appeared (so statistics list queues in creation order), looked up by
// string_view without building a std::string. Values never move once made.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quelm_queue {

template <class T>
class NamedMap {
public:
    struct Entry {
        std::string name;
        T value;
    };

    T* find(std::string_view name) noexcept {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].value;
    }
    const T* find(std::string_view name) const noexcept {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].value;
    }

    // The value under `name`, made from `args` if the name is new.
    template <class... Args>
    T& find_or_emplace(std::string_view name, Args&&... args) {
        if (T* found = find(name)) return *found;
        entries_.push_back(Entry{std::string(name), T(std::forward<Args>(args)...)});
        index_.emplace(entries_.back().name, entries_.size() - 1);
        return entries_.back().value;
    }

    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() noexcept { return entries_.begin(); }
    auto end() noexcept { return entries_.end(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::deque<Entry> entries_;
    // Keys view the names held by entries_, which never move.
    std::unordered_map<std::string_view, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace quelm_queue
