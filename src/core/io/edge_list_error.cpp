// The message templates of edge-list failures, one helper each.
#include "edge_list_error.hpp"

#include <cassert>
#include <cstring>

namespace tessarin::io {

namespace {

// strerror_r comes in two flavours (GNU returns the text, POSIX fills the buffer);
// overloads accept either without feature-macro tests.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
// Here the POSIX flavour returns 0 on success, with the text left in the buffer. Any other status
// yields null, and os_error_message then falls back to "Unknown error N".
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) {
    return status == 0 ? buffer : nullptr;
}

std::string record_header(const RecordPosition& at) {
    return "record " + std::to_string(at.record) + " (line: " + std::to_string(at.line) +
           ", byte: " + std::to_string(at.byte) + "): ";
}

std::string field_count_message(const RecordPosition& at, std::uint64_t found,
                                 std::uint64_t expected) {
    return "CSV error: " + record_header(at) + "found record with " + std::to_string(found) +
           " fields, but the previous record has " + std::to_string(expected) + " fields";
}

// Unlike the other two templates, this one writes "(line {}," with no colon.
std::string encoding_message(const RecordPosition& at, std::uint64_t field,
                             std::uint64_t valid_bytes) {
    // The field number appears twice in this text, so it is formatted only once.
    const std::string f = std::to_string(field);
    return "CSV parse error: record " + std::to_string(at.record) + " (line " +
           std::to_string(at.line) + ", field: " + f + ", byte: " + std::to_string(at.byte) +
           "): invalid utf-8: invalid UTF-8 in field " + f + " near byte index " +
           std::to_string(valid_bytes);
}

std::string decode_message(const RecordPosition& at, const std::string& detail) {
    return "CSV deserialize error: " + record_header(at) + detail;
}

// Each parse failure maps to its fixed text. None has no text: debug builds stop at the assert,
// and release builds get an empty string.
std::string id_error_text(IdError error) {
    switch (error) {
        case IdError::Empty: return "cannot parse integer from empty string";
        case IdError::InvalidDigit: return "invalid digit found in string";
        case IdError::TooLarge: return "number too large to fit in target type";
        case IdError::None: break;
    }
    assert(false && "a parsed id is not an error");
    return {};
}

// For example, field 1 with TooLarge gives "field 1: number too large to fit in target type".
std::string bad_field_detail(std::uint64_t field, IdError error) {
    return "field " + std::to_string(field) + ": " + id_error_text(error);
}

// It is only called with 1, for a record holding just a source id, giving "invalid length 1,
// expected a tuple of size 2".
std::string wrong_length_detail(std::uint64_t fields) {
    return "invalid length " + std::to_string(fields) + ", expected a tuple of size 2";
}

}  // namespace

std::string os_error_message(int error_number) {
    char buffer[256] = {};
    // The return type of strerror_r picks the overload: the GNU flavour gives the text directly,
    // and the POSIX flavour gives a status that is checked against 0.
    const char* text = strerror_text(strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string description = text != nullptr ? text : "Unknown error " + std::to_string(error_number);
    // The "(os error N)" suffix is appended whether the text came from the platform or from the
    // fallback.
    return description + " (os error " + std::to_string(error_number) + ")";
}

EdgeListError EdgeListError::read(int error_number) noexcept {
    return {Kind::Read, RecordPosition{}, 0, 0, IdError::None, error_number};
}

EdgeListError EdgeListError::shrank() noexcept { return {Kind::Shrank, RecordPosition{}, 0, 0}; }

EdgeListError EdgeListError::encoding(RecordPosition at, std::uint64_t field,
                                      std::uint64_t valid_bytes) noexcept {
    return {Kind::Encoding, at, field, valid_bytes};
}

EdgeListError EdgeListError::field_count(RecordPosition at, std::uint64_t found,
                                         std::uint64_t expected) noexcept {
    return {Kind::FieldCount, at, found, expected};
}

EdgeListError EdgeListError::bad_id(RecordPosition at, std::uint64_t field,
                                    IdError error) noexcept {
    assert(error != IdError::None);
    // A real id error is stored, and second_ stays 0, as it is unused for Decode.
    return {Kind::Decode, at, field, 0, error};
}

EdgeListError EdgeListError::missing_target(RecordPosition at) noexcept {
    // This is Decode with field 1 and id_error None. message() reads that None as a missing
    // target.
    return {Kind::Decode, at, 1, 0};
}

// Each kind is sent to the one helper holding its template. first_ and second_ mean different
// things per kind.
std::string EdgeListError::message() const {
    switch (kind_) {
        case Kind::Read: return os_error_message(error_number_);
        case Kind::Shrank: return std::string(shrank_message);
        case Kind::Encoding: return encoding_message(at_, first_, second_);
        case Kind::FieldCount: return field_count_message(at_, first_, second_);
        case Kind::Decode:
            // None can only come from missing_target here, because bad_id asserts a real error.
            return decode_message(at_, id_error_ == IdError::None
                                           ? wrong_length_detail(1)
                                           : bad_field_detail(first_, id_error_));
    }
    // This is reached only if kind_ holds a value outside the enum; release builds return an empty
    // message.
    assert(false && "unknown kind");
    return {};
}

}  // namespace tessarin::io
