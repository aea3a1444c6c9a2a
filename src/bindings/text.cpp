// Lossy text conversions for messages.
#include "text.hpp"

#include <cstdint>
#include <cstdio>

#include "py_ref.hpp"

namespace tessarin::py {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[0], or 0 with `maximal` set to the
// length of the invalid prefix to replace (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& maximal) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    maximal = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        const unsigned char c = byte(i);
        const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return 0;
        maximal = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t maximal = 0;
        const std::size_t valid = valid_sequence(bytes, maximal);
        if (valid != 0) {
            out.append(bytes.substr(0, valid));
            bytes.remove_prefix(valid);
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(maximal);
        }
    }
    return out;
}

std::string lossy_text(PyObject* unicode) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(unicode, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(unicode, "utf-8", "surrogatepass"));
    if (!bytes) {
        PyErr_Clear();
        return std::string(kReplacement);
    }
    return lossy_utf8(std::string_view(PyBytes_AsString(bytes.get()),
                                       static_cast<std::size_t>(PyBytes_Size(bytes.get()))));
}

std::string repr_or_type_name(PyObject* obj) {
    PyRef repr = PyRef::steal(PyObject_Repr(obj));
    if (!repr) {
        PyErr_Clear();
        return lossy_utf8(Py_TYPE(obj)->tp_name);
    }
    return lossy_text(repr.get());
}

std::string address_text(const void* address) {
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
}

}  // namespace tessarin::py
