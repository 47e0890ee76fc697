#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// Pieces shared by the readers that drive the JSON library's event parser.
namespace vorn {

// Hands the document to the JSON lexer byte by byte while keeping, in
// `*cursor`, how far it has read, so that errors found by a reader itself can
// carry the position in the document, as the lexer's own errors do. The end
// of the document is a fixed iterator.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    explicit TrackingIterator(const char** cursor) : cursor_(cursor) {}
    explicit TrackingIterator(const char* fixed) : fixed_(fixed) {}

    const char& operator*() const { return *where(); }
    TrackingIterator& operator++() {
        ++*cursor_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*cursor_;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return where() == other.where(); }
    bool operator!=(const TrackingIterator& other) const { return where() != other.where(); }

private:
    const char* where() const { return cursor_ != nullptr ? *cursor_ : fixed_; }

    const char** cursor_ = nullptr;
    const char* fixed_ = nullptr;
};

struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Where the lexer stands after taking the first `taken` bytes, counted as it
// counts: lines from 1, the column as the bytes taken since the last newline.
TextPosition position_after(std::string_view bytes, std::size_t taken);

// The library's message without its "[json.exception.parse_error.101] " tag,
// which says nothing to a reader of the message.
std::string_view without_library_tag(std::string_view message);

}  // namespace vorn
