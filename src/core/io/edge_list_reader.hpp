// Streaming reader of edge-list CSV files: opens one file, decodes it one record at a time
// into a pair of node ids, and names the exact position of any record it refuses.
//
// Read before changing: `take_plain_records` below is a shortcut past the state machine in
// edge_list_reader.cpp for records of the form digits<delimiter>digits<CR or LF> that lie
// whole in the buffer. It must leave the reader exactly as the machine would (position,
// record index, field count), and it takes nothing but such records: anything else goes to
// the machine, which starts again from the same place. A change to the format goes into
// both. The machine keeps no field's bytes: it decides each field as its bytes go past, so
// a record of any length costs the same memory as a short one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "../graph/node_id.hpp"
#include "edge_list_error.hpp"
#include "node_id_parser.hpp"
#include "utf8.hpp"

namespace tessarin::io {

struct EdgeRecord {
    NodeId source = 0;
    NodeId target = 0;

    friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

struct EndOfRecords {
    friend bool operator==(const EndOfRecords&, const EndOfRecords&) = default;
};

// The caller's interrupt check said stop (a signal handler raised, say).
struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
};

using NextRecord = std::variant<EdgeRecord, EdgeListError, EndOfRecords, Interrupted>;

// Asked with its context whenever the file keeps the reader waiting (a read or an open
// interrupted by a signal) and before every refill; true stops the reader.
struct InterruptCheck {
    bool (*stop)(void* context) = nullptr;
    void* context = nullptr;

    bool operator()() const { return stop != nullptr && stop(context); }
};

class EdgeRecordReader {
public:
    // Bytes read at a time; a record may be longer, and it still costs no more memory.
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 16;

    // The scanner's states; defined, with the machine, in edge_list_reader.cpp.
    enum class State : std::uint8_t;

    EdgeRecordReader(EdgeRecordReader&& other) noexcept;
    EdgeRecordReader& operator=(EdgeRecordReader&&) = delete;
    ~EdgeRecordReader();

    // The next record, the failure of the next record, end of records (again on every
    // later call), or Interrupted (again on every later call). After a read error every
    // later call answers that error again; after a record's failure reading goes on with
    // the record that follows it.
    NextRecord next() {
        EdgeRecord record;
        bool taken = false;
        take_plain_records([&](NodeId source, NodeId target) {
            record = {source, target};
            taken = true;
            return false;  // one record at a time
        });
        if (taken) return record;
        return next_from_machine();
    }

    // Takes the plain records that lie whole in the buffer, calling on_record(source,
    // target) for each, until one is not plain or on_record answers false (its record is
    // taken all the same). Always inlined: a call per record would cost about as much as
    // decoding it.
    template <class OnRecord>
    [[gnu::always_inline]] void take_plain_records(OnRecord&& on_record) {
        if (!plain_records_) return;
        const char* const buffer = reinterpret_cast<const char*>(buffer_.get());
        const char* const begin = buffer + head_;
        const char* const end = buffer + tail_;
        const char* p = begin;
        std::uint64_t lines = 0;
        std::uint64_t records = 0;
        for (bool more = true; more;) {
            const char* q = p;
            std::uint64_t record_lines = 0;
            while (q != end && (*q == '\n' || *q == '\r')) record_lines += *q++ == '\n';
            NodeId source = 0;
            NodeId target = 0;
            IdParse digits = parse_decimal(q, end, source);
            if (digits.ec != IdError::None || digits.ptr == end ||
                static_cast<unsigned char>(*digits.ptr) != delimiter_) {
                break;
            }
            digits = parse_decimal(digits.ptr + 1, end, target);
            if (digits.ec != IdError::None || digits.ptr == end ||
                (*digits.ptr != '\n' && *digits.ptr != '\r')) {
                break;
            }
            lines += record_lines + (*digits.ptr == '\n');
            p = digits.ptr + 1;
            ++records;
            more = on_record(source, target);
        }
        if (records == 0) return;
        const auto consumed = static_cast<std::size_t>(p - begin);
        head_ += consumed;
        position_.byte += consumed;
        position_.line += lines;
        position_.record += records;
        field_count_ = 2;
    }

    // Every record through the state machine, for tests that hold the shortcut to it.
    void machine_only_for_tests() noexcept { plain_allowed_ = plain_records_ = false; }

private:
    friend std::variant<EdgeRecordReader, std::string, Interrupted> read_edge_list_csv(
        std::string_view path, char delimiter, InterruptCheck interrupted);

    // What the record being read has shown so far: its fields counted, the first two
    // decoded as node ids and every field checked as UTF-8, as their bytes arrive.
    class RecordDecoder {
    public:
        void content(unsigned char byte) noexcept {
            if (fields_ < 2) ids_[fields_].feed(byte);
            if (!bad_text_) text_.feed(byte);
        }
        void end_field() noexcept {
            if (!bad_text_) {
                if (const auto valid = text_.invalid_from()) {
                    bad_text_ = true;
                    bad_text_field_ = fields_;
                    bad_text_valid_ = *valid;
                }
                text_ = Utf8Stream{};
            }
            ++fields_;
        }
        // Checks in this order: field count, UTF-8 of every field, field 0, field 1.
        NextRecord finish(const RecordPosition& at, std::uint64_t& field_count) const;

    private:
        std::uint64_t fields_ = 0;
        NodeIdStream ids_[2];
        Utf8Stream text_;
        bool bad_text_ = false;
        std::uint64_t bad_text_field_ = 0;
        std::uint64_t bad_text_valid_ = 0;
    };

    EdgeRecordReader(int fd, char delimiter, InterruptCheck interrupted);

    NextRecord next_from_machine();
    bool start();                 // first scan: the byte-order mark
    bool refill();                // false on a read error or an interruption
    bool read_into(std::size_t at);  // one read at buffer_[at..); false as refill
    bool scan(State& state, RecordDecoder& record);  // true when the record ended in the buffer
    void close() noexcept;

    int fd_ = -1;
    unsigned char delimiter_ = ',';
    // The shortcut may ever run: the delimiter cannot be mistaken, inside a plain record,
    // for a digit or a line end.
    bool plain_allowed_ = false;
    // The fast path may run: the file is started and the field count is unset or 2.
    bool plain_records_ = false;
    bool started_ = false;
    bool end_of_file_ = false;   // read returned 0; never read again (a pipe may refill)
    bool end_of_records_ = false;
    bool interrupted_ = false;   // sticky, like a read error
    int read_error_ = 0;         // sticky: every later call answers it again
    InterruptCheck interrupt_check_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t head_ = 0;       // next unconsumed byte of buffer_
    std::size_t tail_ = 0;       // end of the bytes read into buffer_
    RecordPosition position_{};
    std::uint64_t field_count_ = 0;  // of the first record; 0 while unset
};

// Opens `path` (UTF-8 bytes, which may contain a NUL) read-only and reads nothing yet: the
// reader, the operating system's "{text} (os error {n})" or the NUL message, or
// Interrupted when the open waited (a FIFO with no writer) and the check said stop.
std::variant<EdgeRecordReader, std::string, Interrupted> read_edge_list_csv(
    std::string_view path, char delimiter, InterruptCheck interrupted = {});

}  // namespace tessarin::io
