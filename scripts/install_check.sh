#!/usr/bin/env bash
# Checks that `pip install .` installs the module as a normal package: a fresh virtual
# environment, a pip install of this tree, then an import and a short test stream.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$(mktemp -d)/venv
trap 'rm -rf "$(dirname "$venv")"' EXIT
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q .
cd /
"$venv/bin/python" - <<'PY'
import vantrel_video as vv
print("installed at", vv.__file__)
s = vv.Stream(vv.Src.test(), vv.Sink.fake())
s.open()
s.run(0.5)
print("ok:", vv.h264_encoder())
PY
