// Streaming reader of edge-list CSV files: opens one file, decodes it one record at a time
// into a pair of node ids, and names the exact position of any record it refuses. A
// regular file is mapped a window at a time instead of read; either way the scanner sees
// the same segments of at most buffer_bytes, with the stop hook asked before each.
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
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "../node_id.hpp"
#include "edge_list_error.hpp"
#include "file_window.hpp"
#include "load_hooks.hpp"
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

// The caller's stop hook said stop (a signal handler raised, say).
struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
};

using NextRecord = std::variant<EdgeRecord, EdgeListError, EndOfRecords, Interrupted>;

// The versions of the reader's byte sorting, narrowest first: plain x86-64 (or portable
// code elsewhere), AVX2 with BMI1 and POPCNT, AVX-512 BW with VBMI2. The reader uses the
// widest this processor runs, up to a limit that tests lower so that every version is run
// end to end on a processor that would otherwise only ever run its widest.
enum class BreakWay : std::uint8_t { baseline, wide, widest };
void limit_break_way_for_tests(BreakWay widest) noexcept;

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
    //
    // Records are found through `breaks_`, the places of the buffer's bytes that are not
    // digits (see `classify`): a plain record's delimiter and line end are the next two,
    // so finding where a record ends never waits for its digits to be decoded, nor on the
    // record before it, and the bytes between them need no other check.
    template <class OnRecord>
    [[gnu::always_inline]] void take_plain_records(OnRecord&& on_record) {
        if (!plain_records_ || head_ >= tail_) return;
        const unsigned char* const buffer = data_;
        const std::uint16_t* const breaks = breaks_.get();
        const std::uint16_t* const breaks_end = breaks + break_count_;
        const unsigned char delimiter_byte = delimiter_;
        const std::uint16_t* const first = first_break_from(head_);
        const std::uint16_t* found = first;
        std::size_t at = head_;  // after the last record taken
        std::uint64_t lines = 0;
        std::size_t blank_lines = 0;  // places passed over that ended no record
        while (breaks_end - found >= 2) {
            std::size_t delimiter = found[0];
            std::size_t end = found[1];
            unsigned char last = buffer[end];
            std::size_t source_length = delimiter - at;
            std::size_t target_length = end - delimiter - 1;
            NodeId source = 0;
            NodeId target = 0;
            // The usual record (each id of one to eight digits) costs one branch: lengths of
            // 0 wrap around and fail the same test as lengths past 8.
            if ((((source_length - 1) | (target_length - 1)) < 8) & (buffer[delimiter] == delimiter_byte) &
                ((last == '\n') | (last == '\r'))) [[likely]] {
                source = eight_digits(buffer + at, source_length);
                target = eight_digits(buffer + delimiter + 1, target_length);
            } else {
                // Line ends where a record would begin are skipped, and count only once a
                // record follows them.
                std::size_t start = at;
                const std::uint16_t* next = found;
                std::uint64_t skipped_lines = 0;
                while (next != breaks_end && *next == start && is_line_end(buffer[start])) {
                    skipped_lines += buffer[start++] == '\n';
                    ++next;
                }
                if (breaks_end - next < 2) break;
                delimiter = next[0];
                end = next[1];
                last = buffer[end];
                source_length = delimiter - start;
                target_length = end - delimiter - 1;
                if (delimiter == start || buffer[delimiter] != delimiter_byte || end == delimiter + 1 ||
                    !is_line_end(last) || !decode_digits(buffer + start, source_length, source) ||
                    !decode_digits(buffer + delimiter + 1, target_length, target)) {
                    break;  // not plain, or an id too large: the machine names it
                }
                lines += skipped_lines;
                blank_lines += static_cast<std::size_t>(next - found);
                found = next;
            }
            lines += last == '\n';
            at = end + 1;
            found += 2;
            if (!on_record(source, target)) break;
        }
        const auto records = (static_cast<std::size_t>(found - first) - blank_lines) / 2;
        if (records == 0) return;
        position_.byte += at - head_;
        position_.line += lines;
        position_.record += records;
        head_ = at;
        break_cursor_ = static_cast<std::size_t>(found - breaks);
        field_count_ = 2;
    }

    // Every record through the state machine, for tests that hold the shortcut to it.
    void machine_only_for_tests() noexcept { plain_allowed_ = plain_records_ = false; }

    // For a mapped file, what must be answered instead of any result or other failure:
    // the file shrank under the mapping, or a page of it could not be read. Nothing for a
    // file that was read.
    std::optional<EdgeListError> mapping_failure();

private:
    friend std::variant<EdgeRecordReader, std::string, Interrupted> read_edge_list_csv(
        std::string_view path, char delimiter, const LoadHooks& hooks);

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

    EdgeRecordReader(int fd, char delimiter, const LoadHooks& hooks);

    static constexpr bool is_line_end(unsigned char byte) noexcept {
        return byte == '\r' || byte == '\n';
    }

    // The first of breaks_ at or after byte `from`: where the last shortcut stopped, or
    // found again after the machine has moved on.
    [[gnu::always_inline]] const std::uint16_t* first_break_from(std::size_t from) const {
        const std::uint16_t* const breaks = breaks_.get();
        const std::size_t cursor = break_cursor_;
        if (cursor <= break_count_ && (cursor == break_count_ || breaks[cursor] >= from) &&
            (cursor == 0 || breaks[cursor - 1] < from)) {
            return breaks + cursor;
        }
        return first_break_at_or_after(from);
    }
    const std::uint16_t* first_break_at_or_after(std::size_t from) const noexcept;

    // A run of `length` decimal digits (already known to be digits) as a node id; false
    // when it is too large.
    [[gnu::always_inline]] static bool decode_digits(const unsigned char* digits,
                                                     std::size_t length, NodeId& value) {
        if (length <= 8) {
            value = eight_digits(digits, length);
            return true;
        }
        if (length <= 16) {
            value = eight_digits(digits, length - 8) * 100'000'000 + eight_digits(digits + length - 8, 8);
            return true;
        }
        const char* first = reinterpret_cast<const char*>(digits);
        return parse_digits<10>(first, first + length, value).ec == IdError::None;
    }

    // One to eight digits read as one word: the digits moved to the top bytes (zeros below
    // standing for leading zeros), then summed pairwise: 8 × 1 digit → 4 × 2 → 1 × 8.
    [[gnu::always_inline]] static std::uint64_t eight_digits(const unsigned char* digits,
                                                             std::size_t length) {
        assert(length >= 1 && length <= 8);
        std::uint64_t word;
        std::memcpy(&word, digits, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        std::uint64_t v = (word & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - length));
        v = v * 10 + (v >> 8);
        v = ((v & 0x000000FF000000FFu) * 0x000F424000000064u +
             ((v >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u) >> 32;
        return v & 0xFFFFFFFFu;
    }

    // Notes in breaks_ where bytes [from, to) of the buffer are not digits, whole 64-byte
    // words at a time (the places noted from the first of those words on are noted again).
    void classify(std::size_t from, std::size_t to) noexcept;

    NextRecord next_from_machine();
    NextRecord machine_answer();
    bool start();                 // first scan: the byte-order mark
    bool refill();                // false on a read error or an interruption
    bool map_next();              // refill's mapped way; false as refill
    void stop_mapping() noexcept; // the rest of the file is read from where mapping ended
    bool read_after_mapping();    // stop_mapping, then the next read; false as refill
    std::optional<std::uint64_t> current_size() const noexcept;
    bool read_into(std::size_t at);  // one read at buffer_[at..); false as refill
    bool wait_for_data();         // false as refill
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
    // A read may wait (a pipe, a FIFO, a terminal): the file is non-blocking and read only
    // once poll says a read will not wait. A regular file's read never waits and is made
    // at once.
    bool may_wait_ = false;
    bool failed_on_hang_up_ = false;  // the last poll reported POLLERR (a terminal hung up)
    int read_error_ = 0;         // sticky: every later call answers it again
    LoadHooks hooks_;
    // Bytes past the end of a read that whole-word loads may touch.
    static constexpr std::size_t buffer_padding = 64;
    // Places in the buffer fit in breaks_' 16 bits.
    static_assert(buffer_bytes <= std::size_t{1} << 16);
    std::unique_ptr<unsigned char[]> buffer_;
    // The current segment's bytes: buffer_, or a stretch of the mapped window.
    const unsigned char* data_ = nullptr;
    // The place of every byte of the buffer that is not a digit, in order; break_count_ of
    // them hold, the rest is stale.
    std::unique_ptr<std::uint16_t[]> breaks_;
    // Places classify may write past the last it notes: 12 by the one-at-a-time versions,
    // 32 by the one store of a half word's compressed places.
    static constexpr std::size_t breaks_slack = 64;
    std::size_t break_count_ = 0;
    std::size_t break_cursor_ = 0;  // where the shortcut left off (a guess, checked)
    std::size_t head_ = 0;       // next unconsumed byte of buffer_
    std::size_t tail_ = 0;       // end of the bytes read into buffer_
    RecordPosition position_{};
    std::uint64_t field_count_ = 0;  // of the first record; 0 while unset

    // Mapping a regular file. Segments are cut at fixed offsets of the file, each within a
    // window that also holds buffer_padding bytes after it (the window reaches one page
    // past its nominal end), except the file's last bytes when they end too near a page's
    // end: those are copied to buffer_.
    bool mapped_ = false;             // the bytes come from window_ now
    bool was_mapped_ = false;         // they ever did: mapping_failure() has a say
    bool window_faulted_ = false;     // a window given up earlier had a fault
    std::size_t window_bytes_ = 0;    // whole pages; 0: read the file
    std::size_t segment_bytes_ = buffer_bytes;
    std::uint64_t file_size_ = 0;     // as last seen
    std::uint64_t next_offset_ = 0;   // of the next segment
    std::uint64_t window_offset_ = 0;
    std::size_t window_length_ = 0;
    const unsigned char* window_data_ = nullptr;
    FileWindow window_;
};

// Opens `path` (UTF-8 bytes, which may contain a NUL) read-only and reads nothing yet: the
// reader, the operating system's "{text} (os error {n})" or the NUL message, or
// Interrupted when a signal interrupted the open and the stop hook said stop. The open
// never waits, not even for a FIFO's writer; every wait of the reader, for a writer or for
// data, runs between the wait hooks.
std::variant<EdgeRecordReader, std::string, Interrupted> read_edge_list_csv(
    std::string_view path, char delimiter, const LoadHooks& hooks = {});

}  // namespace tessarin::io
