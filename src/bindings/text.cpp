// Lossy text conversions for messages.
#include "text.hpp"

#include <cstdint>
#include <cstdio>

#include "../core/io/utf8.hpp"
#include "py_err.hpp"
#include "py_ref.hpp"

namespace tessarin::py {

namespace {

// Appended once for each invalid subsequence, in place of that subsequence's bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // The input's length is exact for valid input; each replacement can make the output longer.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t invalid = 0;
        // valid is the length of a valid sequence at the front, and when it is 0, invalid is the
        // count of bytes to skip, which must be at least 1 or the loop never ends.
        const std::size_t valid = io::utf8_sequence(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), invalid);
        if (valid != 0) {
            out.append(bytes.substr(0, valid));
            bytes.remove_prefix(valid);
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(invalid);
        }
    }
    return out;
}

std::string lossy_text(PyObject* unicode) {
    Py_ssize_t size = 0;
    // The interpreter's UTF-8 form; it fails on a string holding lone surrogates, which the slower
    // path below handles.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(unicode, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    discard_ordinary_error();
    // surrogatepass lets lone surrogates through as their encoded bytes, which lossy_utf8 then
    // replaces.
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(unicode, "utf-8", "surrogatepass"));
    if (!bytes) {
        discard_ordinary_error();
        // When even this encoding fails, one replacement stands for the whole string.
        return std::string(kReplacement);
    }
    return lossy_utf8(std::string_view(PyBytes_AsString(bytes.get()),
                                       static_cast<std::size_t>(PyBytes_Size(bytes.get()))));
}

std::string repr_or_type_name(PyObject* obj) {
    PyRef repr = PyRef::steal(PyObject_Repr(obj));
    if (!repr) {
        discard_ordinary_error();
        // The type's C name needs no Python call, so this fallback cannot raise.
        return lossy_utf8(Py_TYPE(obj)->tp_name);
    }
    return lossy_text(repr.get());
}

std::string address_text(const void* address) {
    // Room for "0x", two hex digits per pointer byte and the terminator: with 8-byte pointers, 2 +
    // 16 + 1 = 19 bytes.
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

}  // namespace tessarin::py
