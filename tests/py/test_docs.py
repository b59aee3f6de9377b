"""The installed man pages and the bash completion."""

import json
import os
import subprocess

import pytest

PREFIX = os.environ.get("VELKOR_PREFIX", "")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


@pytest.mark.parametrize("page", ["man1/velkor.1", "man3/libvelkor.3"])
def test_man_page_renders_without_warnings(page):
    path = os.path.join(PREFIX, "share/man", page)
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path],
                       env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"},
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    # markup scdoc could not pair leaves bold or underline running on
    with open(path) as roff:
        for number, line in enumerate(roff, 1):
            opened = line.count(r"\fB") + line.count(r"\fI")
            assert opened == line.count(r"\fR"), f"{page}:{number}: {line}"
    assert len(r.stdout.splitlines()) > 100


def complete(line, tmp_path):
    """What bash offers for the last word of line, as a sorted list."""
    (tmp_path / "velkor.db").touch()
    script = f"""
source {BASH_COMPLETION}
source {os.path.join(PREFIX, "share/bash-completion/completions/velkor")}
COMP_LINE='{line}'; COMP_POINT=${{#COMP_LINE}}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))
_velkor velkor "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return sorted(w for w in r.stdout.splitlines() if w)


@pytest.mark.skipif(not os.path.exists(BASH_COMPLETION), reason="bash-completion not installed")
@pytest.mark.parametrize("line,offered", [
    ("velkor hi", ["history"]),
    ("velkor help mon", ["monitor"]),
    ("velkor lan 127.0.0.1 --p", ["--port"]),
    ("velkor selftest -", ["--duration", "--help", "--json", "-d", "-j"]),
    ("velkor internet http://h --", ["--events", "--family", "--help", "--json", "--no-loaded", "--no-proxy"]),
    ("velkor ping 127.0.0.1 --count ", []),
    ("velkor ping localh", ["localhost"]),
    ("velkor history --db ", ["velkor.db"]),
    ("velkor history --db=", ["velkor.db"]),
    ("velkor monitor --se", ["--serve"]),
    ("velkor bogus -", []),
])
def test_bash_completion(line, offered, tmp_path):
    assert complete(line, tmp_path) == offered


def test_the_man_pages_example_compiles_and_runs_as_rendered(tmp_path):
    """The EXAMPLE of libvelkor(3), taken from the page as man renders it,
    is valid C: built against the installed library, it measures. It runs
    in a network namespace of its own, where its fixed port is free."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespace can be made here")
    page = os.path.join(PREFIX, "share/man/man3/libvelkor.3")
    rendered = subprocess.run(["man", "-E", "UTF-8", "-l", page],
                              env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8"},
                              capture_output=True, text=True, timeout=30).stdout
    lines = rendered.splitlines()
    start = lines.index("EXAMPLE") + 1
    end = next(i for i in range(start, len(lines)) if lines[i] and not lines[i][0].isspace())
    body = [line for line in lines[start:end]]
    indent = min(len(l) - len(l.lstrip()) for l in body if l.strip())
    source = tmp_path / "example.c"
    source.write_text("\n".join(l[indent:] for l in body) + "\n")
    libdir = next(os.path.join(PREFIX, d) for d in ("lib", "lib64", "lib/x86_64-linux-gnu")
                  if os.path.exists(os.path.join(PREFIX, d, "libvelkor.so")))
    flags = os.environ.get("HOST_CFLAGS", "").split()
    build = subprocess.run(["cc", *flags, "-Wall", "-Werror", "-o", str(tmp_path / "example"),
                            str(source), "-I", os.path.join(PREFIX, "include"), "-L", libdir,
                            f"-Wl,-rpath,{libdir}", "-lvelkor"],
                           capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr + source.read_text()
    run = subprocess.run(["unshare", "-n", "sh", "-c", f"ip link set lo up && {tmp_path}/example"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    rate, snapshot = run.stdout.splitlines()
    assert rate.endswith(" Mbit/s") and float(rate.split()[0]) > 0
    assert json.loads(snapshot)["phase"] == "download"
