/// A bounded record: the latest `keep()` items of a stream that may run for
/// hours, each under its index in the whole stream (0, 1, 2, ... in the order
/// recorded), and the count of every item ever recorded.
///
/// A reader marks where it starts with `size()` and later reads items from
/// that mark on (`operator[]`, `at`, `from`); items older than the window are
/// gone, and asking for one throws std::out_of_range (never a wrong item). A
/// reader that needs more than a window follows the stream as it comes (the
/// owner's hooks) instead. Iteration visits the items held, oldest first.
#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim {

template <class T>
class Record {
  public:
    using const_iterator = typename std::deque<T>::const_iterator;

    explicit Record(std::size_t keep) : keep_(keep == 0 ? 1 : keep) {}

    /// Items recorded in all, held or not; the index the next one gets.
    [[nodiscard]] std::size_t size() const { return first_ + items_.size(); }
    [[nodiscard]] bool empty() const { return size() == 0; }
    /// Index of the oldest item held (== size() when none is).
    [[nodiscard]] std::size_t first() const { return first_; }
    /// Items held at most.
    [[nodiscard]] std::size_t keep() const { return keep_; }
    /// Holds at most `n` (at least one) from now on; the oldest go at once.
    void set_keep(std::size_t n) {
        keep_ = n == 0 ? 1 : n;
        trim();
    }

    /// Item `i` of the stream; throws std::out_of_range if it is no longer
    /// held or not recorded yet.
    [[nodiscard]] const T &at(std::size_t i) const {
        if (i < first_ || i >= size()) {
            throw std::out_of_range("record item " + std::to_string(i) + " not held (held: " +
                                    std::to_string(first_) + " to " + std::to_string(size()) + ")");
        }
        return items_[i - first_];
    }
    [[nodiscard]] const T &operator[](std::size_t i) const { return at(i); }
    [[nodiscard]] T &at(std::size_t i) { return const_cast<T &>(std::as_const(*this).at(i)); }
    [[nodiscard]] T &operator[](std::size_t i) { return at(i); }
    /// Item `i` of the stream, or null if it is not held.
    [[nodiscard]] const T *find(std::size_t i) const noexcept {
        return i >= first_ && i < size() ? &items_[i - first_] : nullptr;
    }
    [[nodiscard]] T *find(std::size_t i) noexcept {
        return i >= first_ && i < size() ? &items_[i - first_] : nullptr;
    }
    /// The latest item; throws std::out_of_range if none was recorded.
    [[nodiscard]] const T &back() const { return at(size() - 1); }
    [[nodiscard]] const T &front() const { return at(first_); }

    /// The items held, oldest first.
    [[nodiscard]] const_iterator begin() const { return items_.begin(); }
    [[nodiscard]] const_iterator end() const { return items_.end(); }
    /// Iterator to item `i` (i from first() to size()); throws std::out_of_range otherwise.
    [[nodiscard]] const_iterator from(std::size_t i) const {
        if (i < first_ || i > size()) {
            throw std::out_of_range("record item " + std::to_string(i) + " not held (held: " +
                                    std::to_string(first_) + " to " + std::to_string(size()) + ")");
        }
        return items_.begin() + static_cast<std::ptrdiff_t>(i - first_);
    }

    void push(T item) {
        items_.push_back(std::move(item));
        trim();
    }
    /// Forgets every item held (the count goes on).
    void clear() {
        first_ = size();
        items_.clear();
    }

    /// The oldest item held leaves the window, to the caller (for an owner
    /// that trims the record itself, with keep() left at its largest).
    T pop_front() {
        T t = std::move(items_.front());
        items_.pop_front();
        ++first_;
        return t;
    }

  private:
    void trim() {
        while (items_.size() > keep_) {
            items_.pop_front();
            ++first_;
        }
    }

    std::deque<T> items_;
    std::size_t first_ = 0;
    std::size_t keep_;
};

}  // namespace sim
