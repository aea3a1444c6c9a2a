// The edge-list record scanner: a byte-at-a-time state machine with exact positions,
// the end-of-input rule, buffer refills and the checks of a finished record; and the
// places of each segment's non-digit bytes that the plain-record shortcut runs on, noted
// by the widest of three versions the processor runs (chosen once, at the first segment).
//
// Read before changing: the order of the tests inside `transition` is the format's
// precedence for a delimiter that is itself CR, LF or the double quote; the static_asserts
// below pin it. The fast path in edge_list_reader.hpp must agree with every change here.
#include "edge_list_reader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif


namespace tessarin::io {

enum class EdgeRecordReader::State : std::uint8_t {
    StartRecord,    // between records: CR and LF are skipped here and start no record
    StartField,     // after a delimiter
    InField,        // unquoted content
    InQuotes,       // content of a quoted field
    QuoteInQuotes,  // a quote inside quotes: the field closes unless another quote follows
};

namespace {

using State = EdgeRecordReader::State;

enum class Action : std::uint8_t {
    Skip,       // consume the byte, keep nothing
    Copy,       // consume the byte into the current field
    EndField,   // consume the byte, close the field
    EndRecord,  // consume the byte, close the field and the record
};

struct Step {
    State next;
    Action action;
};

constexpr unsigned char quote = '"';

constexpr bool is_line_end(unsigned char byte) noexcept { return byte == '\r' || byte == '\n'; }

// Unquoted bytes: the delimiter is tested before the line ends.
constexpr Step unquoted(unsigned char byte, unsigned char delimiter) noexcept {
    if (byte == delimiter) return {State::StartField, Action::EndField};
    if (is_line_end(byte)) return {State::StartRecord, Action::EndRecord};
    return {State::InField, Action::Copy};
}

constexpr Step transition(State state, unsigned char byte, unsigned char delimiter) noexcept {
    switch (state) {
        case State::StartRecord:
            if (is_line_end(byte)) return {State::StartRecord, Action::Skip};
            [[fallthrough]];
        case State::StartField:
            if (byte == quote) return {State::InQuotes, Action::Skip};
            return unquoted(byte, delimiter);
        case State::InField:
            return unquoted(byte, delimiter);
        case State::InQuotes:
            if (byte == quote) return {State::QuoteInQuotes, Action::Skip};
            return {State::InQuotes, Action::Copy};
        case State::QuoteInQuotes:
            if (byte == quote) return {State::InQuotes, Action::Copy};
            return unquoted(byte, delimiter);
    }
    return {State::InField, Action::Copy};  // unreachable: every state is handled
}

// The end of input closes a record in progress, even inside quotes; between records
// there is nothing to close.
constexpr bool record_open_at_end(State state) noexcept { return state != State::StartRecord; }

constexpr bool is(Step step, State next, Action action) {
    return step.next == next && step.action == action;
}
// A line end where a record would begin is skipped even when it is the delimiter.
static_assert(is(transition(State::StartRecord, '\n', '\n'), State::StartRecord, Action::Skip));
static_assert(is(transition(State::StartRecord, '\r', '\r'), State::StartRecord, Action::Skip));
// A quote at a field's start opens quotes even when it is the delimiter.
static_assert(is(transition(State::StartField, '"', '"'), State::InQuotes, Action::Skip));
static_assert(is(transition(State::StartRecord, '"', '"'), State::InQuotes, Action::Skip));
// A doubled quote is content even when the quote is the delimiter.
static_assert(is(transition(State::QuoteInQuotes, '"', '"'), State::InQuotes, Action::Copy));
// Elsewhere the delimiter wins over line ends, and a quote delimiter ends an unquoted field.
static_assert(is(transition(State::InField, '\n', '\n'), State::StartField, Action::EndField));
static_assert(is(transition(State::StartField, '\r', '\r'), State::StartField, Action::EndField));
static_assert(is(transition(State::InField, '"', '"'), State::StartField, Action::EndField));
static_assert(is(transition(State::InField, '"', ','), State::InField, Action::Copy));
// Content after a closing quote continues the field unquoted.
static_assert(is(transition(State::QuoteInQuotes, '3', ','), State::InField, Action::Copy));

constexpr unsigned char byte_order_mark[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

std::variant<EdgeRecordReader, std::string, Interrupted> read_edge_list_csv(
    std::string_view path, char delimiter, const LoadHooks& hooks) {
    if (path.find('\0') != std::string_view::npos) return std::string(nul_in_path_message);
    const std::string terminated(path);
    int fd = -1;
    // A terminal never becomes the process's controlling one by being loaded.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (;;) {
        // Non-blocking, so that a FIFO's open does not wait for a writer: the reader waits
        // for one in poll, like for data, where the caller's hooks can run. A file that
        // refuses a non-blocking open (another process holds a lease on it) is opened again
        // as one that may wait, between the hooks.
        if (flags & O_NONBLOCK) {
            fd = ::open(terminated.c_str(), flags);
            if (fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                flags &= ~O_NONBLOCK;
                continue;
            }
        } else {
            fd = hooks.waiting([&] { return ::open(terminated.c_str(), flags); });
        }
        if (fd >= 0 || errno != EINTR) break;
        if (hooks.should_stop()) return Interrupted{};
    }
    if (fd < 0) return os_error_message(errno);
    return EdgeRecordReader(fd, delimiter, hooks);
}

EdgeRecordReader::EdgeRecordReader(int fd, char delimiter, const LoadHooks& hooks)
    : fd_(fd), delimiter_(static_cast<unsigned char>(delimiter)), hooks_(hooks) {
    try {
        buffer_ = std::make_unique<unsigned char[]>(buffer_bytes + buffer_padding);
        breaks_ = std::make_unique<std::uint16_t[]>(buffer_bytes + breaks_slack);
    } catch (...) {
        close();
        throw;
    }
    data_ = buffer_.get();
    const unsigned char d = delimiter_;
    plain_allowed_ = !(d >= '0' && d <= '9') && !is_line_end(d);
    // Regular files, directories (whose read fails at once) and block devices never make
    // a read wait for a writer, and are read blocking, with no poll. Anything else
    // may (a FIFO, a pipe, a terminal): it stays non-blocking and is read only once poll
    // says a read will not wait. Unknown counts as may.
    // (statx where the C library has it: glibc versions fstat 2.33 and statx 2.28, and the
    // wheels that carry this code promise to run from glibc 2.28 on.)
#ifdef STATX_TYPE
    struct statx status {};
    const bool known = ::statx(fd_, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status) == 0 &&
                       (status.stx_mask & STATX_TYPE) != 0;
    const auto mode = status.stx_mode;
    const bool sized = known && (status.stx_mask & STATX_SIZE) != 0;
    const std::uint64_t size = status.stx_size;
#else
    struct stat status {};
    const bool known = ::fstat(fd_, &status) == 0;
    const auto mode = status.st_mode;
    const bool sized = known && status.st_size >= 0;
    const auto size = static_cast<std::uint64_t>(status.st_size);
#endif
    may_wait_ = !known || !(S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode));
    // Only a regular file that says it has bytes is mapped: files of the kernel's own
    // (under /proc) report 0 and have content all the same.
    if (known && S_ISREG(mode) && sized && size > 0 && hooks_.map_window_bytes > 0) {
        const std::size_t page = FileWindow::page_bytes();
        window_bytes_ = (std::max(hooks_.map_window_bytes, page) + page - 1) / page * page;
        segment_bytes_ = std::min(buffer_bytes, window_bytes_);
        file_size_ = size;
    }
    // Whichever way it was opened (a leased file is opened blocking), a file that may wait
    // is read only non-blocking, after poll.
    ::fcntl(fd_, F_SETFL, may_wait_ ? O_NONBLOCK : 0);
}

EdgeRecordReader::EdgeRecordReader(EdgeRecordReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      delimiter_(other.delimiter_),
      plain_allowed_(other.plain_allowed_),
      plain_records_(std::exchange(other.plain_records_, false)),
      started_(other.started_),
      end_of_file_(other.end_of_file_),
      end_of_records_(other.end_of_records_),
      interrupted_(other.interrupted_),
      may_wait_(other.may_wait_),
      failed_on_hang_up_(other.failed_on_hang_up_),
      read_error_(other.read_error_),
      hooks_(other.hooks_),
      buffer_(std::move(other.buffer_)),
      data_(std::exchange(other.data_, nullptr)),
      breaks_(std::move(other.breaks_)),
      break_count_(std::exchange(other.break_count_, 0)),
      break_cursor_(std::exchange(other.break_cursor_, 0)),
      head_(std::exchange(other.head_, 0)),
      tail_(std::exchange(other.tail_, 0)),
      position_(other.position_),
      field_count_(other.field_count_),
      mapped_(other.mapped_),
      was_mapped_(other.was_mapped_),
      window_faulted_(other.window_faulted_),
      window_bytes_(other.window_bytes_),
      segment_bytes_(other.segment_bytes_),
      file_size_(other.file_size_),
      next_offset_(other.next_offset_),
      window_offset_(other.window_offset_),
      window_length_(other.window_length_),
      window_data_(std::exchange(other.window_data_, nullptr)),
      window_(std::move(other.window_)) {
    other.end_of_records_ = true;  // a moved-from reader has nothing left to read
}

EdgeRecordReader::~EdgeRecordReader() { close(); }

void EdgeRecordReader::close() noexcept {
    window_.release();
    // Not retried on EINTR: Linux releases the descriptor whatever close answers.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// One read into buffer_[at..]. Interrupted reads are retried once the stop hook has had
// its say, so that a signal's handler runs while the file keeps the reader waiting and can
// stop it.
bool EdgeRecordReader::read_into(std::size_t at) {
    for (;;) {
        if (may_wait_ && !wait_for_data()) break;
        const ssize_t n = ::read(fd_, buffer_.get() + at, buffer_bytes - at);
        if (n == 0 && failed_on_hang_up_) {
            // A terminal whose other end went away: an error, as a blocking read reports
            // it, not the end of the file.
            read_error_ = EIO;
            break;
        }
        if (n >= 0) {
            if (n == 0) end_of_file_ = true;
            data_ = buffer_.get();
            tail_ = at + static_cast<std::size_t>(n);
            if (plain_allowed_) classify(at, tail_);
            return true;
        }
        // Another reader of the same pipe took the data that poll saw: wait again.
        if (may_wait_ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (errno != EINTR) {
            read_error_ = errno;
            break;
        }
        if (hooks_.should_stop()) {
            interrupted_ = true;
            break;
        }
    }
    plain_records_ = false;
    return false;
}

// Waits until a read will not: data is there, the writers are gone, or the file failed
// (which the read then reports). A FIFO opened before any writer waits here for one: until
// a writer has come and gone it reports neither data nor a hang-up. The usual answer, data
// already there, costs one poll and no wait hooks; otherwise the wait runs between the
// hooks, and a signal's interruption or the hooks' wake-up gives the stop hook its say
// before waiting again. False when the stop hook said stop or poll itself failed (a read
// error).
bool EdgeRecordReader::wait_for_data() {
    pollfd watched{fd_, POLLIN, 0};
    int ready = ::poll(&watched, 1, 0);
    for (;;) {
        if (ready > 0) {
            failed_on_hang_up_ = (watched.revents & POLLERR) != 0;
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            read_error_ = errno;
            return false;
        }
        if (hooks_.should_stop()) {
            interrupted_ = true;
            return false;
        }
        ready = hooks_.waiting([&] { return ::poll(&watched, 1, hooks_.wake_ms); });
    }
}

// The byte-order mark is the file's first three bytes however the first reads split them
// (a pipe may deliver one byte at a time), so read until three bytes are in or the file ends.
bool EdgeRecordReader::start() {
    assert(!started_ && head_ == 0 && tail_ == 0);
    started_ = true;
    if (window_bytes_ != 0 && window_.claim()) {
        mapped_ = was_mapped_ = true;
        if (!map_next()) return false;  // its first segment holds the whole mark, if any
    }
    while (!mapped_ && tail_ < sizeof byte_order_mark && !end_of_file_) {
        if (!read_into(tail_)) return false;
    }
    if (tail_ >= sizeof byte_order_mark &&
        std::memcmp(data_, byte_order_mark, sizeof byte_order_mark) == 0) {
        head_ = sizeof byte_order_mark;
        position_.byte += sizeof byte_order_mark;
    }
    plain_records_ = plain_allowed_;
    return true;
}

bool EdgeRecordReader::refill() {
    assert(head_ == tail_ && !end_of_file_);
    head_ = tail_ = 0;
    // Once per buffer: cheap, and often enough that Ctrl-C stops a long load at once.
    if (hooks_.should_stop()) {
        interrupted_ = true;
        plain_records_ = false;
        return false;
    }
    // A stop hook that took SIGBUS over or blocked it (a Python handler, say) leaves a cut
    // from here on to end the process: the rest is read.
    if (mapped_ && !FileWindow::guarded()) return read_after_mapping();
    return mapped_ ? map_next() : read_into(0);
}

std::optional<std::uint64_t> EdgeRecordReader::current_size() const noexcept {
#ifdef STATX_SIZE
    struct statx status {};
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE, &status) != 0 ||
        (status.stx_mask & STATX_SIZE) == 0) {
        return std::nullopt;
    }
    return status.stx_size;
#else
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || status.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
#endif
}

// The next segment of a mapped file, in place in the window where it can be, the window
// moved along first when the segment is not in it. A file that has grown since its end was
// first reached goes on; one that cannot be mapped any more is read from there on.
bool EdgeRecordReader::map_next() {
    assert(mapped_);
    head_ = tail_ = 0;
    // Once a page has turned to zeros the answer is mapping_failure()'s, whatever follows:
    // the rest of a file cut short is not walked through a fault per page.
    if (next_offset_ >= file_size_ || window_.faulted()) {
        const std::optional<std::uint64_t> size = current_size();
        if (window_.faulted() || !size || *size <= file_size_) {
            // A shrunk file is mapping_failure()'s to answer.
            end_of_file_ = true;
            data_ = buffer_.get();
            window_data_ = nullptr;
            window_.unmap();
            return true;
        }
        file_size_ = *size;
    }
    const std::uint64_t page = FileWindow::page_bytes();
    const std::uint64_t file_end_page = (file_size_ + page - 1) / page * page;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(segment_bytes_, file_size_ - next_offset_));
    const std::uint64_t window_end = window_offset_ + window_length_;
    const bool in_window = window_data_ != nullptr && next_offset_ >= window_offset_ &&
                           (next_offset_ + length + buffer_padding <= window_end ||
                            window_end >= file_end_page);
    if (!in_window) {
        const std::uint64_t start = next_offset_ / page * page;
        const std::uint64_t end = std::min<std::uint64_t>(start + window_bytes_ + page, file_end_page);
        window_data_ = window_.map(fd_, start, static_cast<std::size_t>(end - start), true);
        if (window_data_ == nullptr) return read_after_mapping();
        window_offset_ = start;
        window_length_ = static_cast<std::size_t>(end - start);
    }
    const unsigned char* const bytes = window_data_ + (next_offset_ - window_offset_);
    if (next_offset_ + length + buffer_padding <= window_offset_ + window_length_) {
        data_ = bytes;
    } else {
        // The file's last bytes end too near the end of its last page for whole-word loads.
        std::memcpy(buffer_.get(), bytes, length);
        data_ = buffer_.get();
    }
    next_offset_ += length;
    tail_ = length;
    if (plain_allowed_) classify(0, tail_);
    return true;
}

void EdgeRecordReader::stop_mapping() noexcept {
    window_faulted_ = window_faulted_ || window_.faulted();
    window_.release();
    window_data_ = nullptr;
    mapped_ = false;
}

bool EdgeRecordReader::read_after_mapping() {
    stop_mapping();
    if (::lseek(fd_, static_cast<off_t>(next_offset_), SEEK_SET) < 0) {
        read_error_ = errno;
        plain_records_ = false;
        return false;
    }
    return read_into(0);
}

std::optional<EdgeListError> EdgeRecordReader::mapping_failure() {
    if (!was_mapped_) return std::nullopt;
    const std::optional<std::uint64_t> size = current_size();
    if (size && *size < file_size_) return EdgeListError::shrank();
    if (window_faulted_ || window_.faulted()) return EdgeListError::read(EIO);
    return std::nullopt;
}

namespace {

// Set bits of a word, with the operations of any x86-64 (no popcnt instruction there).
std::uint64_t ones(std::uint64_t bits) noexcept {
    bits -= (bits >> 1) & 0x5555555555555555u;
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return (bits * 0x0101010101010101u) >> 56;
}

// Which bytes of word `word` are not digits, given which are, leaving out those at or
// past byte `to` (the end of the data).
[[gnu::always_inline]] inline std::uint64_t others_past(std::uint64_t digits, std::size_t word,
                                                        std::size_t to) noexcept {
    std::uint64_t others = ~digits;
    const std::size_t end = word * 64 + 64;
    if (end > to) others &= ~std::uint64_t{0} >> (end - to);  // bytes past the data
    return others;
}

// Writes the places of the `found` set bits of `others`, counted from `base`, at `out`. A
// fixed number of places is written whatever the word holds, so that how many it holds
// costs no branch: those past its own are overwritten by the next word's. (The top bit
// keeps the count of trailing zeros defined once every bit is taken.)
[[gnu::always_inline]] inline void note_places(std::uint64_t others, std::size_t found,
                                               std::size_t base, std::uint16_t* out) noexcept {
    constexpr std::size_t at_once = 12;
    for (std::size_t i = 0; i < at_once; ++i) {
        out[i] = static_cast<std::uint16_t>(base + static_cast<std::size_t>(
                                                       std::countr_zero(others | std::uint64_t{1} << 63)));
        others &= others - 1;
    }
    for (std::size_t i = at_once; i < found; ++i) {
        out[i] = static_cast<std::uint16_t>(base + static_cast<std::size_t>(std::countr_zero(others)));
        others &= others - 1;
    }
}

// A mapped file's bytes come straight from memory, a page at a time as far as the
// hardware's own prefetch goes: asking ahead made the mapped scan a tenth faster than
// reading, from a third slower. (A prefetch never faults, past the window too.)
constexpr std::size_t prefetch_ahead = 2048;

// The places of the bytes that are not digits among words [first_word, last_word) of
// `buffer`, up to byte `to`, written at breaks[count..]; the new count.
std::size_t note_breaks(const unsigned char* buffer, std::size_t first_word, std::size_t last_word,
                        std::size_t to, std::uint16_t* breaks, std::size_t count) noexcept {
    for (std::size_t word = first_word; word < last_word; ++word) {
        const unsigned char* const bytes = buffer + word * 64;
        __builtin_prefetch(bytes + prefetch_ahead);
        std::uint64_t digits = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_set1_epi8('0');
        const __m128i nine = _mm_set1_epi8(9);
        for (unsigned part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
            const __m128i offset = _mm_sub_epi8(v, zero);  // a digit lands on 0..9
            const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);
            digits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(digit))} << (16 * part);
        }
#else
        for (unsigned i = 0; i < 64; ++i) digits |= std::uint64_t{bytes[i] - unsigned{'0'} < 10} << i;
#endif
        const std::uint64_t others = others_past(digits, word, to);
        const std::size_t found = ones(others);
        note_places(others, found, word * 64, breaks + count);
        count += found;
    }
    return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARIN_WIDE_BREAKS 1
// note_breaks for processors with AVX2, BMI1 and POPCNT: the same places, fewer instructions.
[[gnu::target("avx2,bmi,popcnt")]] std::size_t note_breaks_wide(
    const unsigned char* buffer, std::size_t first_word, std::size_t last_word, std::size_t to,
    std::uint16_t* breaks, std::size_t count) noexcept {
    const __m256i zero = _mm256_set1_epi8('0');
    const __m256i nine = _mm256_set1_epi8(9);
    for (std::size_t word = first_word; word < last_word; ++word) {
        const unsigned char* const bytes = buffer + word * 64;
        __builtin_prefetch(bytes + prefetch_ahead);
        std::uint64_t digits = 0;
        for (unsigned part = 0; part < 2; ++part) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * part));
            const __m256i offset = _mm256_sub_epi8(v, zero);
            const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, nine), offset);
            digits |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(digit))} << (32 * part);
        }
        const std::uint64_t others = others_past(digits, word, to);
        const auto found = static_cast<std::size_t>(std::popcount(others));
        note_places(others, found, word * 64, breaks + count);
        count += found;
    }
    return count;
}

// note_breaks for processors with AVX-512 (BW and VBMI2): a word's bytes sorted by one
// compare, and its places packed by two compress instructions instead of one at a time.
[[gnu::target("avx512f,avx512bw,avx512vbmi2,popcnt")]] std::size_t note_breaks_widest(
    const unsigned char* buffer, std::size_t first_word, std::size_t last_word, std::size_t to,
    std::uint16_t* breaks, std::size_t count) noexcept {
    alignas(64) static constexpr std::uint16_t first_places[32] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const __m512i low_places = _mm512_load_si512(first_places);
    const __m512i zero = _mm512_set1_epi8('0');
    const __m512i nine = _mm512_set1_epi8(9);
    for (std::size_t word = first_word; word < last_word; ++word) {
        const unsigned char* const bytes = buffer + word * 64;
        __builtin_prefetch(bytes + prefetch_ahead);
        const __m512i v = _mm512_loadu_si512(bytes);
        const std::uint64_t digits = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, zero), nine);
        const std::uint64_t others = others_past(digits, word, to);
        const __m512i low = _mm512_add_epi16(low_places, _mm512_set1_epi16(static_cast<short>(word * 64)));
        const __m512i high = _mm512_add_epi16(low, _mm512_set1_epi16(32));
        const auto low_others = static_cast<std::uint32_t>(others);
        const auto high_others = static_cast<std::uint32_t>(others >> 32);
        // 32 places written each time, those past the word's own overwritten by the next.
        _mm512_storeu_si512(breaks + count, _mm512_maskz_compress_epi16(low_others, low));
        count += static_cast<std::size_t>(std::popcount(low_others));
        _mm512_storeu_si512(breaks + count, _mm512_maskz_compress_epi16(high_others, high));
        count += static_cast<std::size_t>(std::popcount(high_others));
    }
    return count;
}

// The widest way of noting breaks this processor has.
BreakWay break_way() noexcept {
    static const BreakWay way = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt")) {
            return BreakWay::widest;
        }
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
            __builtin_cpu_supports("popcnt")) {
            return BreakWay::wide;
        }
        return BreakWay::baseline;
    }();
    return way;
}
#endif

std::atomic<BreakWay> break_way_limit{BreakWay::widest};

}  // namespace

void limit_break_way_for_tests(BreakWay widest) noexcept {
    break_way_limit.store(widest, std::memory_order_relaxed);
}

const std::uint16_t* EdgeRecordReader::first_break_at_or_after(std::size_t from) const noexcept {
    return std::lower_bound(breaks_.get(), breaks_.get() + break_count_, from);
}

void EdgeRecordReader::classify(std::size_t from, std::size_t to) noexcept {
    const std::size_t first_word = from / 64;
    const std::size_t last_word = (to + 63) / 64;
    std::uint16_t* const breaks = breaks_.get();
    const auto count = static_cast<std::size_t>(first_break_at_or_after(first_word * 64) - breaks);
#ifdef TESSARIN_WIDE_BREAKS
    const BreakWay way = std::min(break_way(), break_way_limit.load(std::memory_order_relaxed));
    if (way != BreakWay::baseline) {
        break_count_ = way == BreakWay::widest
                           ? note_breaks_widest(data_, first_word, last_word, to, breaks, count)
                           : note_breaks_wide(data_, first_word, last_word, to, breaks, count);
#ifndef NDEBUG
        // Every way notes the same places: held to it wherever asserts run (tests, fuzzing).
        static thread_local std::uint16_t again[buffer_bytes + breaks_slack];
        const auto same = [&](std::size_t found) {
            return found == break_count_ - count && std::equal(again, again + found, breaks + count);
        };
        assert(same(note_breaks(data_, first_word, last_word, to, again, 0)));
        assert(way != BreakWay::widest || same(note_breaks_wide(data_, first_word, last_word, to, again, 0)));
#endif
        return;
    }
#endif
    break_count_ = note_breaks(data_, first_word, last_word, to, breaks, count);
}

bool EdgeRecordReader::scan(State& state, RecordDecoder& record) {
    const unsigned char* const buffer = data_;
    std::size_t i = head_;
    std::uint64_t lines = 0;
    bool ended = false;
    while (i != tail_) {
        const unsigned char byte = buffer[i++];
        lines += byte == '\n';
        const Step step = transition(state, byte, delimiter_);
        state = step.next;
        if (step.action == Action::Copy) {
            record.content(byte);
        } else if (step.action == Action::EndField) {
            record.end_field();
        } else if (step.action == Action::EndRecord) {
            record.end_field();
            ended = true;
            break;
        }
    }
    position_.byte += i - head_;
    position_.line += lines;
    head_ = i;
    return ended;
}

// A mapped file's bytes may have turned to zeros under the scanner (the file shrank): no
// end and no failure is answered before that has been ruled out.
NextRecord EdgeRecordReader::next_from_machine() {
    NextRecord answer = machine_answer();
    if (was_mapped_ && (std::holds_alternative<EndOfRecords>(answer) ||
                        std::holds_alternative<EdgeListError>(answer))) {
        if (std::optional<EdgeListError> failure = mapping_failure()) return *failure;
    }
    return answer;
}

NextRecord EdgeRecordReader::machine_answer() {
    const RecordPosition at = position_;
    if (read_error_ != 0) return EdgeListError::read(read_error_);
    if (interrupted_) return Interrupted{};
    if (end_of_records_) return EndOfRecords{};
    const auto failed = [&]() -> NextRecord {
        if (interrupted_) return Interrupted{};
        return EdgeListError::read(read_error_);
    };
    if (!started_ && !start()) return failed();

    RecordDecoder record;
    State state = State::StartRecord;
    for (;;) {
        if (head_ == tail_) {
            if (!end_of_file_ && !refill()) return failed();
            if (head_ == tail_) {
                if (!record_open_at_end(state)) {
                    end_of_records_ = true;
                    plain_records_ = false;
                    return EndOfRecords{};
                }
                record.end_field();
                break;
            }
        }
        if (scan(state, record)) break;
    }
    position_.record += 1;
    const NextRecord finished = record.finish(at, field_count_);
    plain_records_ = plain_records_ && field_count_ == 2;
    return finished;
}

NextRecord EdgeRecordReader::RecordDecoder::finish(const RecordPosition& at,
                                                   std::uint64_t& field_count) const {
    assert(fields_ >= 1);
    if (field_count == 0) {
        field_count = fields_;
    } else if (fields_ != field_count) {
        return EdgeListError::field_count(at, fields_, field_count);
    }
    if (bad_text_) return EdgeListError::encoding(at, bad_text_field_, bad_text_valid_);
    NodeId ids[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        if (i == fields_) return EdgeListError::missing_target(at);
        const IdError error = ids_[i].finish(ids[i]);
        if (error != IdError::None) return EdgeListError::bad_id(at, i, error);
    }
    return EdgeRecord{ids[0], ids[1]};
}

}  // namespace tessarin::io
