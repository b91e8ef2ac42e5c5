// SPDX-License-Identifier: MIT
#include <pybind11/pybind11.h>
PYBIND11_MODULE(vantrel_video, m) { (void)m; }
