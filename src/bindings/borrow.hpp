// BorrowFlag: the per-instance borrow state that refuses, never waits. A re-entrant or
// interleaved call meets the borrow of the call already inside and fails at once.
// The flag is a plain word: every access happens with the interpreter lock held.
#pragma once

#include <cstdint>

#include "py_err.hpp"

namespace tessarin::py {

// 0: free; 1 .. 2^64−2: that many shared borrows; all bits set: one exclusive borrow.
using BorrowFlag = std::uint64_t;
inline constexpr BorrowFlag kExclusivelyBorrowed = UINT64_MAX;

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
        if (flag_ == kExclusivelyBorrowed) {
            throw PyErr::with_message(PyExc_RuntimeError, "Already mutably borrowed");
        }
        ++flag_;
    }
    ~SharedBorrow() { --flag_; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
        if (flag_ != 0) throw PyErr::with_message(PyExc_RuntimeError, "Already borrowed");
        flag_ = kExclusivelyBorrowed;
    }
    ~ExclusiveBorrow() { flag_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace tessarin::py
