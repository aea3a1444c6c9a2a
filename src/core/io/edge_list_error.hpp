// Why an edge-list file or one of its records could not be read, and the one-line texts
// that callers show for it. Other programs match these texts word for word: each template
// lives in exactly one helper in edge_list_error.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node_id_parser.hpp"

namespace tessarin::io {

// Where reading of a record began: its index among the records, 1 + the LF bytes consumed
// before it, and the bytes consumed before it (a skipped byte-order mark included).
struct RecordPosition {
    std::uint64_t record = 0;
    std::uint64_t line = 1;
    std::uint64_t byte = 0;

    friend bool operator==(const RecordPosition&, const RecordPosition&) = default;
};

class EdgeListError {
public:
    enum class Kind : std::uint8_t { Read, Shrank, Encoding, FieldCount, Decode };

    // The operating system refused a read; `error_number` is its errno. No position.
    static EdgeListError read(int error_number) noexcept;
    // The file became shorter while it was mapped: what was read of it can no longer be
    // trusted to be the file. No position.
    static EdgeListError shrank() noexcept;
    // Field `field` is not UTF-8; `valid_bytes` of it come before the first bad sequence.
    static EdgeListError encoding(RecordPosition at, std::uint64_t field,
                                  std::uint64_t valid_bytes) noexcept;
    static EdgeListError field_count(RecordPosition at, std::uint64_t found,
                                     std::uint64_t expected) noexcept;
    // Field 0 (source) or 1 (target) is not a node id.
    static EdgeListError bad_id(RecordPosition at, std::uint64_t field, IdError error) noexcept;
    // The record has one field, which decoded as an id: the target is missing.
    static EdgeListError missing_target(RecordPosition at) noexcept;

    Kind kind() const noexcept { return kind_; }
    std::string message() const;

    friend bool operator==(const EdgeListError&, const EdgeListError&) = default;

private:
    EdgeListError(Kind kind, RecordPosition at, std::uint64_t first, std::uint64_t second,
                  IdError id_error = IdError::None, int error_number = 0) noexcept
        : kind_(kind), at_(at), error_number_(error_number), first_(first), second_(second),
          id_error_(id_error) {}

    Kind kind_ = Kind::Read;
    RecordPosition at_{};
    int error_number_ = 0;
    // Encoding: field, valid bytes. Field count: found, expected. Decode: field, unused.
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    IdError id_error_ = IdError::None;  // Decode only; None means the target is missing
};

// "{description} (os error {number})" with the platform's text for the number.
std::string os_error_message(int error_number);

inline constexpr std::string_view nul_in_path_message = "data provided contains a nul byte";
inline constexpr std::string_view shrank_message = "file shrank while it was being read";

}  // namespace tessarin::io
