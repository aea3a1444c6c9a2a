// The fault report on standard error and the conversion of a fault into PanicException.
// Runs inside the boundary's catch handlers, so it allocates nothing that could throw.
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "boundary.hpp"

namespace tessarin::py {

namespace {

// Set by the first fault of the process from the environment.
enum class BacktraceMode { unknown, note_pending, note_written, backtrace };
// Chosen on the first report from TESSARIN_BACKTRACE; after that, note_pending turns into
// note_written so the hint appears only once per process.
BacktraceMode backtrace_mode = BacktraceMode::unknown;

constexpr const char* kBacktraceVariable = "TESSARIN_BACKTRACE";

// Loops because write may accept only part of the buffer. It gives up without a word on an error
// or a zero-byte write.
void write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(2, data, size);
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_text(const char* text) { write_all(text, std::strlen(text)); }

void write_report(std::string_view message, const std::source_location& where) {
    // Any value but "0" turns backtraces on: "1" or "full" gives a backtrace, while "0" or an
    // unset variable gives the one-time note.
    if (backtrace_mode == BacktraceMode::unknown) {
        const char* setting = std::getenv(kBacktraceVariable);
        const bool wanted = setting != nullptr && std::strcmp(setting, "0") != 0;
        backtrace_mode = wanted ? BacktraceMode::backtrace : BacktraceMode::note_pending;
    }
    char position[64];
    std::snprintf(position, sizeof position, ":%u:%u\n",
                  static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()));
    write_text("thread '<unnamed>' panicked at '");
    write_all(message.data(), message.size());
    write_text("', ");
    write_text(where.file_name());
    write_text(position);
    switch (backtrace_mode) {
        case BacktraceMode::note_pending:
            write_text("note: run with `TESSARIN_BACKTRACE=1` environment variable to display "
                       "a backtrace\n");
            backtrace_mode = BacktraceMode::note_written;
            break;
        case BacktraceMode::backtrace: {
            void* frames[64];
            // Captures at most 64 frames. backtrace_symbols_fd writes the symbols straight to
            // descriptor 2 instead of building strings in memory.
            const int depth = ::backtrace(frames, 64);
            write_text("stack backtrace:\n");
            ::backtrace_symbols_fd(frames, depth, 2);
            break;
        }
        default:
            break;
    }
}

void raise_panic(std::string_view message) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // its creation's error is raised instead
    PyObject* value =
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // If the message string cannot be created, that failure's exception stays raised instead of
    // PanicException.
    if (value == nullptr) return;
    // PyErr_Restore steals both references, so the type gets an extra one here, while the new
    // value's reference passes over.
    Py_INCREF(type);
    PyErr_Restore(type, value, nullptr);
}

}  // namespace

void raise_fault(const Fault& fault) noexcept {
    // A resumed fault skips the report but is still raised as PanicException.
    if (!fault.resumed) write_report(fault.message, fault.where);
    raise_panic(fault.message);
}

void raise_fault(const char* message, std::source_location where) noexcept {
    write_report(message, where);
    raise_panic(message);
}

}  // namespace tessarin::py
