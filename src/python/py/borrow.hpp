// Exclusive use of an object during a call. A class whose methods must not overlap (Python code
// run inside a call may call back into the same object) keeps a BorrowFlag in its instances:
//   py::Exclusive use(box.borrow);  // raises the borrow error while another call uses the object
// The flag is only touched with the GIL held, so it needs no atomics.
#pragma once

#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

class BorrowFlag {
public:
    // > 0: shared uses, -1: one exclusive use.
    int state = 0;
};

class Exclusive {
public:
    explicit Exclusive(BorrowFlag& flag) : flag_(flag) {
        if (flag_.state != 0) {
            raise_borrow_error(true);
        }
        flag_.state = -1;
    }
    ~Exclusive() { flag_.state = 0; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    BorrowFlag& flag_;
};

class Shared {
public:
    explicit Shared(BorrowFlag& flag) : flag_(flag) {
        if (flag_.state < 0) {
            raise_borrow_error(false);
        }
        ++flag_.state;
    }
    ~Shared() { --flag_.state; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace ze_zidev_ivo::python::py
