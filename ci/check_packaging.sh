#!/usr/bin/env bash
# Packaging check: build the sdist and the wheel, install the sdist into a fresh virtual
# environment, and there run the tests, the examples, the README's Python blocks and mypy
# on the typed examples against the installed stubs -- all away from the source tree, so
# that only what the sdist ships and the wheel installs is exercised.
#
# Usage: ci/check_packaging.sh            (PYTHON=python3.12 ci/check_packaging.sh for another one)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}

work=$(mktemp -d "${TMPDIR:-/tmp}/tessarin-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT
venv=$work/venv
step() { printf '\n== %s (%ds)\n' "$1" "$SECONDS"; }

step "fresh virtual environment"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip build

step "python -m build: sdist, then a wheel built from that sdist"
"$venv/bin/python" -m build --outdir "$work/dist" "$root"
sdist=$(echo "$work"/dist/tessarin-*.tar.gz)
wheel=$(echo "$work"/dist/tessarin-*.whl)

step "distribution contents"
"$venv/bin/python" - "$sdist" "$wheel" <<'EOF'
import fnmatch, sys, tarfile, zipfile

sdist, wheel = sys.argv[1:]
with tarfile.open(sdist) as tar:
    # Drop the leading "tessarin-<version>/".
    shipped = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
with zipfile.ZipFile(wheel) as whl:
    installed = set(whl.namelist())

def check(files, label, required, forbidden):
    problems = [f"{label} lacks {p}" for p in required if not fnmatch.filter(files, p)]
    problems += [f"{label} ships {f}" for p in forbidden for f in fnmatch.filter(files, p)]
    return problems

problems = check(shipped, "sdist",
    ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "src/bindings/module.cpp",
     "stubs/tessarin-stubs/__init__.pyi", "stubs/tessarin-stubs/_graph.pyi",
     "tests/conftest.py", "tests/test_stubs.py", "examples/typed_usage.py", "examples/data/*"],
    ["bench/data/*", "build/*", "dist/*", "*.so", ".git/*", "*__pycache__*", ".benchmarks/*"])
# The wheel is the module, its stubs and metadata: nothing else at the top level.
problems += check(installed, "wheel",
    ["tessarin.*.so", "tessarin-stubs/__init__.pyi", "tessarin-stubs/_graph.pyi",
     "tessarin-*.dist-info/METADATA", "tessarin-*.dist-info/*LICENSE"], [])
problems += [f"wheel installs {name}" for name in installed
             if not name.startswith(("tessarin-stubs/", "tessarin-"))
             and not fnmatch.fnmatch(name, "tessarin.*.so")]
print(f"sdist: {len(shipped)} files; wheel: {sorted(installed)}")
if problems:
    sys.exit("\n".join(problems))
EOF

step "install the sdist with its test and typing extras"
# NumPy for the README's block on NumPy columns.
"$venv/bin/python" -m pip install --quiet "$sdist[test,typing]" numpy

step "unpack the sdist to run what it ships"
mkdir "$work/unpacked"
tar -xzf "$sdist" -C "$work/unpacked" --strip-components=1
cd "$work/unpacked"
# The unpacked sources hold no module: importing tessarin must find the installed one.
"$venv/bin/python" - "$venv" <<'EOF'
import os, sys, tessarin
venv = os.path.realpath(sys.argv[1])
assert os.path.realpath(tessarin.__file__).startswith(venv + os.sep), tessarin.__file__
print("imports", tessarin.__file__)
EOF

step "tests"
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests

step "examples"
for example in examples/*.py; do
    echo "-- $example"
    status=0
    "$venv/bin/python" "$example" > "$work/example.out" 2>&1 || status=$?
    # bad_file.py reports its bundled bad file and exits 1 on purpose.
    expected=0; [[ $example == examples/bad_file.py ]] && expected=1
    cat "$work/example.out"
    [[ $status == "$expected" ]] || { echo "$example exited with $status, expected $expected"; exit 1; }
done

step "README code blocks"
# The draft of the user's manual stands in for README.md until it is merged there.
readme=README.md; [[ -f docs/README-draft.md ]] && readme=docs/README-draft.md
"$venv/bin/python" - "$readme" "$work" <<'EOF'
import os, re, subprocess, sys, tempfile

readme, work = sys.argv[1:]
blocks = re.findall(r"^```python\n(.*?)^```", open(readme).read(), re.S | re.M)
for number, code in enumerate(blocks, 1):
    with tempfile.TemporaryDirectory(dir=work) as scratch:  # blocks may write files
        run = subprocess.run([sys.executable, "-c", code], cwd=scratch,
                             capture_output=True, text=True)
    if run.returncode:
        sys.exit(f"{readme}: python block {number} failed:\n{code}\n{run.stderr}")
print(f"{readme}: {len(blocks)} python blocks ran")
EOF

step "mypy --strict on the examples, against the installed stubs"
# From a scratch directory, so only the installed tessarin-stubs can answer for tessarin.
cp -r examples "$work/typecheck"
(cd "$work/typecheck" && "$venv/bin/python" -m mypy --strict --no-incremental .)

step "done"
