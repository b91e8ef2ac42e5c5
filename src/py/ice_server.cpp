// SPDX-License-Identifier: MIT
// The class IceServer: a STUN or TURN server for Sink.whip, checked when made. Its credential
// is readable but never shown (repr). Registered at import; used with the GIL held.
#include "py/registry.hpp"
#include "py/value_classes.hpp"

#include <memory>
#include <string>

namespace vv::bindings {

namespace {

std::optional<std::string> opt_text(py::handle h, const char* name) {
    if (h.is_none()) return std::nullopt;
    return to_text(h, name);
}

std::vector<std::string> to_urls(py::handle h) {
    if (py::isinstance<py::str>(h)) return {to_text(h, "urls")};
    if (!py::isinstance<py::list>(h) && !py::isinstance<py::tuple>(h))
        raise_cannot_convert(h, "urls", "str or list of str");
    std::vector<std::string> out;
    for (auto item : h) {
        if (!py::isinstance<py::str>(item)) raise_cannot_convert(item, "urls", "str");
        out.push_back(to_text(item, "urls"));
    }
    return out;
}

py::object opt_py(const std::optional<std::string>& v) {
    return v ? py::object(py::str(*v)) : py::object(py::none());
}

} // namespace

args::IceServer to_ice_server(py::handle obj, const char* name) {
    if (!py::isinstance<PyIceServer>(obj)) raise_cannot_convert(obj, name, "IceServer");
    return obj.cast<const PyIceServer&>().value;
}

void register_ice_server(py::module_& m) {
    py::class_<PyIceServer> cls(
        m, "IceServer",
        "IceServer(urls, username=None, credential=None)\n--\n\n"
        "A STUN or TURN server for Sink.whip. urls is one URL or a list of them: "
        "\"stun:host[:port]\", \"turn:host[:port][?transport=udp|tcp]\" or "
        "\"turns:host[:port][?transport=tcp]\". TURN needs username and credential; the "
        "credential is never shown (repr, logs, errors).\nRaises ValueError for a URL that is "
        "refused (unknown scheme, missing host, bad port, turns with udp, …) or TURN without "
        "credentials, TypeError for arguments of the wrong type.");
    cls.def(py::init([](py::handle urls, py::handle username, py::handle credential) {
                args::IceServer s{to_urls(urls), opt_text(username, "username"),
                                  opt_text(credential, "credential")};
                if (auto checked = args::parse_ice_server(s); !checked)
                    throw py::value_error(checked.error());
                return std::make_unique<PyIceServer>(PyIceServer{std::move(s)});
            }),
            py::arg("urls"), py::arg("username") = py::none(), py::arg("credential") = py::none(),
            "__init__(self, urls, username=None, credential=None)\n--\n\n"
            "A STUN or TURN server from one URL or a list of them. Raises ValueError for a "
            "refused URL or TURN without credentials, TypeError for arguments of the wrong type.");
    cls.def_property_readonly(
        "urls",
        [](const PyIceServer& s) {
            py::list out;
            for (const auto& u : s.value.urls) out.append(py::str(u));
            return out;
        },
        "The URLs as given (a new list on every read).");
    cls.def_property_readonly(
        "username", [](const PyIceServer& s) { return opt_py(s.value.username); },
        "The TURN username, or None.");
    cls.def_property_readonly(
        "credential", [](const PyIceServer& s) { return opt_py(s.value.credential); },
        "The TURN credential, or None (readable, but never part of the repr).");
    cls.def(
        "__repr__",
        [](const PyIceServer& s) {
            py::list urls;
            for (const auto& u : s.value.urls) urls.append(py::str(u));
            std::string out = "IceServer(urls=" + std::string(py::repr(urls)) +
                              ", username=" + std::string(py::repr(opt_py(s.value.username))) +
                              ", credential=" + (s.value.credential ? "'[redacted]'" : "None") +
                              ")";
            return out;
        },
        "__repr__($self)\n--\n\nThe URLs and username; the credential shows as '[redacted]'.");
}

} // namespace vv::bindings
