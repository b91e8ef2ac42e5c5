// SPDX-License-Identifier: MIT
// The Python face of C++ coroutines: __await__, send, throw and close, with the generator
// protocol's results (a yielded future, StopIteration carrying the value). Event-loop thread,
// GIL held.
#include "py/coroutine.hpp"

#include "py/log_bridge.hpp"

#include <string>

namespace vv::bindings {

Coroutine::Step Coroutine::thrown(py::object exc) {
    release();
    raise_exception(exc);
}

void raise_exception(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object coroutine_object(std::unique_ptr<Coroutine> coroutine) {
    return py::cast(std::move(coroutine));
}

namespace {

// Ends the coroutine's hold on its resources; a failure there must not hide the outcome.
void release_quietly(Coroutine& c) {
    try {
        c.release();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(c.qualname());
    }
}

// Runs one step and hands its outcome to the Task: a future to wait for, or StopIteration.
template <class F> py::object run_step(Coroutine& c, F&& step) {
    Coroutine::Step s;
    try {
        s = step();
    } catch (...) {
        c.finished = true;
        release_quietly(c);
        drain_log_records();
        throw;
    }
    drain_log_records();
    if (!s.done) {
        // A Task waits for a yielded future only when it says so, as Future.__await__ does.
        s.future.attr("_asyncio_future_blocking") = true;
        return s.future;
    }
    c.finished = true;
    release_quietly(c);
    // An instance, so that a tuple result stays one value.
    auto stop = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(PyExc_StopIteration, s.result.ptr(), nullptr));
    if (!stop) throw py::error_already_set();
    raise_exception(stop);
}

py::object send(Coroutine& c) {
    if (c.finished) throw std::runtime_error("cannot reuse already awaited coroutine");
    return run_step(c, [&] { return c.resume(); });
}

// throw(exception) or the older throw(type, value=None, traceback=None).
py::object throw_in(Coroutine& c, py::object typ, py::object val, py::object tb) {
    py::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        exc = typ;
    } else if (PyExceptionClass_Check(typ.ptr())) {
        if (!val.is_none() && PyObject_IsInstance(val.ptr(), typ.ptr()) == 1)
            exc = val;
        else
            exc = val.is_none() ? typ() : typ(val);
    } else {
        throw py::type_error(
            "exceptions must be classes or instances deriving from "
            "BaseException, not " +
            py::str(py::type::handle_of(typ).attr("__name__")).cast<std::string>());
    }
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    if (c.finished) raise_exception(exc);
    return run_step(c, [&] { return c.thrown(exc); });
}

} // namespace

void register_coroutine_class(py::module_& m) {
    py::class_<Coroutine> cls(
        m, "_Coroutine", "A coroutine of the module, written in C++; await it like any other.",
        py::custom_type_setup([](PyHeapTypeObject* heap_type) {
            auto* type = &heap_type->ht_type;
            type->tp_flags |= Py_TPFLAGS_HAVE_GC;
            type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
                Py_VISIT(Py_TYPE(self));
                if (!py::detail::is_holder_constructed(self)) return 0;
                for (py::object* o : py::cast<Coroutine&>(py::handle(self)).references())
                    Py_VISIT(o->ptr());
                return 0;
            };
            type->tp_clear = [](PyObject* self) {
                if (!py::detail::is_holder_constructed(self)) return 0;
                // Garbage: the other objects of the cycle may be half cleared already, so
                // nothing of theirs is called (no timer cancelled); the destructor's release()
                // then lets go of the C++ side only.
                auto& c = py::cast<Coroutine&>(py::handle(self));
                c.finished = true;
                for (py::object* o : c.references()) *o = py::object();
                return 0;
            };
        }));
    // Task reprs name a coroutine by its __qualname__. Setting the attribute on the class would
    // rename the class: the property goes into its dict directly, as a native coroutine type has.
    auto name = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PyProperty_Type),
        py::cpp_function([](const Coroutine& c) { return c.qualname(); }).ptr(), nullptr));
    if (!name) throw py::error_already_set();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (const char* attr : {"__qualname__", "__name__"})
        if (PyDict_SetItemString(type->tp_dict, attr, name.ptr()) != 0)
            throw py::error_already_set();
    PyType_Modified(type);
    cls.def("__await__", [](py::object self) { return self; })
        .def(
            "__next__", [](Coroutine& c) { return send(c); }, py::call_guard<LogScope>())
        .def(
            "send", [](Coroutine& c, py::object) { return send(c); }, py::call_guard<LogScope>(),
            py::arg("value"), "send($self, value)\n--\n\nResume the coroutine (value is ignored).")
        .def("throw", &throw_in, py::call_guard<LogScope>(), py::arg("typ"),
             py::arg("val") = py::none(), py::arg("tb") = py::none(),
             "throw($self, typ, val=None, tb=None)\n--\n\nRaise an exception where the "
             "coroutine waits.")
        .def(
            "close",
            [](Coroutine& c) {
                if (c.finished) return;
                c.finished = true;
                release_quietly(c);
            },
            py::call_guard<LogScope>(), "close($self)\n--\n\nEnd the coroutine where it waits.");
}

} // namespace vv::bindings
