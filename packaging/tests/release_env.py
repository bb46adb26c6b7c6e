"""What the release tests are given by CTest, and two helpers."""
import os
import subprocess

VERSION = os.environ["SVR_VERSION"]
SOURCE = os.environ["SVR_SOURCE"]
BUILD = os.environ["SVR_BUILD"]
LIB = os.environ["SVR_LIB"]
SVRDEMO = os.environ["SVRDEMO"]
STANDIN_HOST = os.environ["STANDIN_HOST"]
NATIVE_BUILD = os.environ.get("SVR_NATIVE_BUILD", "")
NATIVE_SVRDEMO = os.environ.get("SVR_NATIVE_SVRDEMO", "")  # empty: no native tree
NATIVE_ARCH = os.environ.get("SVR_NATIVE_ARCH", "")
MAINTAINER = os.environ.get("SVR_DEB_MAINTAINER", "")


def run(*args, env=None, cwd=None, check=True):
    """Runs a program; its output as text. A failure shows what it printed."""
    result = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd)
    if check and result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                                           result.stderr))
    return result


def files_under(root):
    """Every file and symbolic link under root, as paths relative to it, sorted."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)
