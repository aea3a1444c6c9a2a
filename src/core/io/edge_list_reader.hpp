// Streaming reader of edge-list CSV files: opens one file, decodes it one record at a time
// into a pair of node ids, and names the exact position of any record it refuses.
//
// Read before changing: `take_plain_record` below is a shortcut past the state machine in
// edge_list_reader.cpp for records of the form digits<delimiter>digits<CR or LF> that lie
// whole in the buffer. It must leave the reader exactly as the machine would (position,
// record index, field count), and it answers nothing but records: anything else goes to the
// machine, which starts again from the same place. A change to the format goes into both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "../graph/graph.hpp"
#include "../outcome.hpp"
#include "edge_list_error.hpp"
#include "node_id_parser.hpp"

namespace tessarin::io {

struct EdgeRecord {
    NodeId source = 0;
    NodeId target = 0;

    friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

struct EndOfRecords {
    friend bool operator==(const EndOfRecords&, const EndOfRecords&) = default;
};

using NextRecord = std::variant<EdgeRecord, EdgeListError, EndOfRecords>;

class EdgeRecordReader {
public:
    static constexpr std::size_t buffer_bytes = 8192;

    // The scanner's states; defined, with the machine, in edge_list_reader.cpp.
    enum class State : std::uint8_t;

    EdgeRecordReader(EdgeRecordReader&& other) noexcept;
    EdgeRecordReader& operator=(EdgeRecordReader&&) = delete;
    ~EdgeRecordReader();

    // The next record, the failure of the next record, or end of records (again on every
    // later call). After a read error every later call answers that error again; after a
    // record's failure reading goes on with the record that follows it. Always inlined:
    // a call per record would cost about as much as the fast path itself.
    [[gnu::always_inline]] NextRecord next() {
        EdgeRecord record;
        if (plain_records_ && take_plain_record(record)) return record;
        return next_from_machine();
    }

private:
    friend Outcome<EdgeRecordReader> read_edge_list_csv(std::string_view path, char delimiter);

    // Field bytes and field ends of the record being read; reused for every record and
    // grown by doubling.
    class RecordBuffer {
    public:
        void clear() noexcept {
            size_ = 0;
            fields_ = 0;
            high_bits_ = 0;
        }
        void push(unsigned char byte) {
            if (size_ == bytes_.size()) bytes_.resize(bytes_.empty() ? 64 : bytes_.size() * 2);
            bytes_[size_++] = byte;
            high_bits_ |= byte;
        }
        void end_field() {
            if (fields_ == ends_.size()) ends_.resize(ends_.empty() ? 4 : ends_.size() * 2);
            ends_[fields_++] = size_;
        }
        std::size_t field_count() const noexcept { return fields_; }
        bool ascii() const noexcept { return high_bits_ < 0x80; }
        const unsigned char* field_begin(std::size_t i) const noexcept {
            return bytes_.data() + (i == 0 ? 0 : ends_[i - 1]);
        }
        const unsigned char* field_end(std::size_t i) const noexcept {
            return bytes_.data() + ends_[i];
        }

    private:
        std::vector<unsigned char> bytes_;
        std::vector<std::size_t> ends_;
        std::size_t size_ = 0;
        std::size_t fields_ = 0;
        unsigned high_bits_ = 0;
    };

    EdgeRecordReader(int fd, char delimiter);

    // The fast path; see the note at the top of this file.
    [[gnu::always_inline]] bool take_plain_record(EdgeRecord& record) noexcept {
        const char* const begin = reinterpret_cast<const char*>(buffer_.get()) + head_;
        const char* const end = reinterpret_cast<const char*>(buffer_.get()) + tail_;
        const char* p = begin;
        std::uint64_t lines = 0;
        while (p != end && (*p == '\n' || *p == '\r')) lines += *p++ == '\n';
        NodeId source = 0;
        NodeId target = 0;
        IdParse digits = parse_decimal(p, end, source);
        if (digits.ec != IdError::None || digits.ptr == end ||
            static_cast<unsigned char>(*digits.ptr) != delimiter_) {
            return false;
        }
        digits = parse_decimal(digits.ptr + 1, end, target);
        if (digits.ec != IdError::None || digits.ptr == end ||
            (*digits.ptr != '\n' && *digits.ptr != '\r')) {
            return false;
        }
        lines += *digits.ptr == '\n';
        const auto consumed = static_cast<std::size_t>(digits.ptr + 1 - begin);
        head_ += consumed;
        position_.byte += consumed;
        position_.line += lines;
        position_.record += 1;
        field_count_ = 2;
        record = {source, target};
        return true;
    }

    NextRecord next_from_machine();
    bool start();                 // first scan: the byte-order mark
    bool refill();                // false on a read error
    bool scan(State& state);      // true when the record ended inside the buffer
    NextRecord finish_record(const RecordPosition& at);
    void close() noexcept;

    int fd_ = -1;
    unsigned char delimiter_ = ',';
    // The delimiter cannot be mistaken, inside a plain record, for a digit or a line end.
    bool plain_delimiter_ = false;
    // The fast path may run: the file is started and the field count is unset or 2.
    bool plain_records_ = false;
    bool started_ = false;
    bool end_of_file_ = false;   // read returned 0; never read again (a pipe may refill)
    bool end_of_records_ = false;
    int read_error_ = 0;         // sticky: every later call answers it again
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t head_ = 0;       // next unconsumed byte of buffer_
    std::size_t tail_ = 0;       // end of the bytes read into buffer_
    RecordPosition position_{};
    std::uint64_t field_count_ = 0;  // of the first record; 0 while unset
    RecordBuffer record_;
};

// Opens `path` (UTF-8 bytes, which may contain a NUL) read-only and reads nothing yet.
// The failure is the operating system's "{text} (os error {n})", or the NUL message.
Outcome<EdgeRecordReader> read_edge_list_csv(std::string_view path, char delimiter);

}  // namespace tessarin::io
