// Python async iterator classes over a shared channel receiver (MessageStream, PyTcpStream). An
// instance holds a handle on a runtime::SharedReceiver; each pending __anext__ awaitable holds its
// own, so the receiver lives until the instance and its awaitables are gone.
//
//   asio::awaitable<py::Completion> next(py::ReceiverHandle<Item> receiver);  // one item
//   using Stream = py::ReceiverStream<Item, next, MY_STREAM>;
//   py::Class MY_STREAM{{.name = "MyStream", .basicsize = Stream::BASICSIZE,
//                        .dealloc = Stream::dealloc, .slots = Stream::SLOTS}};
//   Stream::make(std::make_shared<runtime::SharedReceiver<Item>>(rx));       // an instance
//
// __aiter__ checks that the object is an instance of the class (TypeError otherwise) and returns
// it. __anext__ refuses a stream of the parent process in a forked child, takes the object for
// exclusive use only while it copies the handle (the borrow error while another call holds it)
// and returns the awaitable of `Next` on that copy.
#pragma once

#include <Python.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "python/py/awaitable.hpp"
#include "python/py/class.hpp"
#include "python/py/error.hpp"
#include "runtime/shared_receiver.hpp"

namespace ze_zidev_ivo::python::py {

template <typename T>
using ReceiverHandle = std::shared_ptr<runtime::SharedReceiver<T>>;

template <typename T, asio::awaitable<Completion> (*Next)(ReceiverHandle<T>), Class& Cls>
struct ReceiverStream {
    using Handle = ReceiverHandle<T>;

    static constexpr Py_ssize_t BASICSIZE = boxed_size<Handle>;

    static void dealloc(PyObject* self) { boxed_dealloc<Handle>(self); }

    static Ref make(Handle receiver) { return new_boxed<Handle>(Cls, std::move(receiver)); }

    static PyObject* aiter(PyObject* self) {
        return translate([&] {
            if (!PyObject_TypeCheck(self, Cls.require())) {
                raise(PyExc_TypeError, fmt::format("'{}' object expected", Cls.name()));
            }
            return Ref::borrow(self);
        });
    }

    static PyObject* anext(PyObject* self) {
        return translate([&] {
            unbox_here<Handle>(self);  // a stream made by the parent is refused in a forked child
            auto& box = unbox_object<Handle>(self);
            Handle receiver;
            {
                Exclusive use(box.borrow);
                receiver = box.value;
            }
            return start_awaitable(Next(std::move(receiver)));
        });
    }

    static inline const PyType_Slot SLOTS[] = {
        {Py_am_aiter, reinterpret_cast<void*>(&aiter)},
        {Py_am_anext, reinterpret_cast<void*>(&anext)},
    };
};

}  // namespace ze_zidev_ivo::python::py
