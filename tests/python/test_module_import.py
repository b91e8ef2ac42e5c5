"""Importing the module: a sub-interpreter is refused with ImportError instead of hanging."""
import importlib.util
import subprocess
import sys
import textwrap

import pytest

SUBINTERPRETERS = next((m for m in ("_interpreters", "_xxsubinterpreters")
                        if importlib.util.find_spec(m)), None)

SCRIPT = textwrap.dedent(
    """
    import {module} as subs
    interp = subs.create()
    code = "import vantrel_video"
    if hasattr(subs, "exec"):  # 3.13: the failure comes back as a description
        failure = subs.exec(interp, code)
        print(failure.type.__name__ if failure else "imported")
    else:  # 3.11 and 3.12: the failure is raised, named by its type
        try:
            subs.run_string(interp, code)
            print("imported")
        except Exception as e:  # its text starts with the exception's type
            print(str(e).split(":")[0].replace("<class '", "").replace("'>", ""))
    import vantrel_video  # the main interpreter still imports it afterwards
    print(vantrel_video.__name__)
    """
)


@pytest.mark.skipif(SUBINTERPRETERS is None, reason="this interpreter has no sub-interpreters")
def test_import_in_a_sub_interpreter_raises_import_error():
    out = subprocess.run([sys.executable, "-c", SCRIPT.format(module=SUBINTERPRETERS)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ImportError", "vantrel_video"]
