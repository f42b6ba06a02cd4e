// A character iterator over a byte range that counts how many characters a
// reader has taken from it, so that a streaming parser's errors can be placed
// at a line and column of the text.
#pragma once

#include <cstddef>
#include <iterator>

namespace vantu {

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Every step forward adds one to `*consumed`.
    CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_;
    std::size_t* consumed_;
};

}  // namespace vantu
