// Text for messages: lossy UTF-8 decoding of C strings and Python strings, and the
// string forms (str, repr) that messages embed. Never fails on odd input; an exception
// that is not an Exception (a KeyboardInterrupt in a __repr__) is thrown as a PyErr.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace tessarin::py {

// Valid UTF-8 as is; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A Python str as UTF-8; lone surrogates become U+FFFD per byte of their encoding.
// An Exception raised on the way is discarded.
std::string lossy_text(PyObject* unicode);

// repr(obj) for a message; when repr() raises an Exception, the name of the object's
// type instead.
std::string repr_or_type_name(PyObject* obj);

// An address as "0x" and lowercase hex digits, as messages show exception types.
std::string address_text(const void* address);

}  // namespace tessarin::py
